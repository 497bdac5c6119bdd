// Writing a note, or the script of an audio overview, to an audio file: one export at a time,
// shown in the progress overlay with a Cancel button.
import { writable, get } from 'svelte/store';
import { downloadDir, listenEvent, saveDialog, errorText, type UnlistenFn } from '../../base/bridge';
import { files, speech } from '../../base/bridge/clients';
import { alert, confirm } from '../../base/dialogs/service';
import { openProgress } from '../../base/dialogs/progress';
import { fileName, isInside, joinPath, parentPath } from '../../base/model/paths';
import { CHUNK_CAP_CHARS, scriptChunks, splitForSpeech } from './speechText';
import { speedFor } from './voices';
import { resolveVoice } from './voiceChoice';

/** True while an audio export or a narration runs (the toolbar button shows it busy). */
export const audioExportRunning = writable(false);

export const EXPORT_TITLE = 'Export Audio';
export const OVERVIEW_TITLE = 'Audio Overview';
export const AUDIO_FILTERS = [{ name: 'Audio', extensions: ['mp3', 'wav'] }];
export const OVERVIEW_FOLDER = ['Vellumly', 'Studio', 'Audio Overview'];

/** Stem of a file name without its extension. */
function stem(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

async function proposedFolder(activeFolder: string | null, notePath: string | null): Promise<string | null> {
  if (activeFolder) return activeFolder;
  if (notePath) return parentPath(notePath);
  try {
    return await downloadDir();
  } catch {
    return null;
  }
}

async function askForVoice(message: string, openSettings: () => void): Promise<string | null> {
  const voice = await resolveVoice();
  if (voice) return voice;
  const add = await confirm(message, { title: 'No voice installed', confirmLabel: 'Open Settings', cancelLabel: 'Not now' });
  if (add) openSettings();
  return null;
}

/**
 * Runs one export under the overlay and answers the written path, or null when it was cancelled.
 * The progress listener and the overlay are gone when it settles, whatever the outcome.
 */
async function runExport(chunks: string[], voiceId: string, path: string, title: string): Promise<string | null> {
  const progress = openProgress({
    title,
    unit: 'sentence',
    total: chunks.length,
    onCancel: () => void speech.cancelAudioExport().catch(() => {}),
  });
  let off: UnlistenFn | null = null;
  try {
    off = await listenEvent<{ done: number; total: number }>('audio-export-progress', (e) =>
      progress.update(e.payload.done, e.payload.total),
    ).catch((e) => {
      console.error('audio-export-progress listener failed:', e);
      return null;
    });
    return await speech.exportAudio(chunks, voiceId, speedFor(voiceId), path);
  } finally {
    off?.();
    progress.close();
  }
}

function claim(): boolean {
  if (get(audioExportRunning)) return false;
  audioExportRunning.set(true);
  return true;
}

export interface NoteAudioRequest {
  /** A read-only preview tab has no text to read. */
  preview: boolean;
  text: string;
  path: string | null;
  activeFolder: string | null;
  /** Renders and sanitises the note's Markdown body. */
  render: (markdown: string) => Promise<string> | string;
  openSettings: () => void;
}

/** The toolbar's "Export Audio": the note read by the chosen voice into an MP3 or WAV file. */
export async function exportNoteAudio(request: NoteAudioRequest): Promise<void> {
  if (!claim()) return;
  try {
    if (request.preview) {
      await alert('This is a read-only preview and has no text to read aloud.', { title: EXPORT_TITLE });
      return;
    }
    if (request.text.trim() === '') {
      await alert('There is nothing to export to audio yet.', { title: EXPORT_TITLE });
      return;
    }
    const voice = await askForVoice('Exporting audio needs a Read-Aloud voice. Add one in Settings?', request.openSettings);
    if (!voice) return;
    const { splitFrontMatter } = await import('../../base/markdown/frontmatter');
    const html = await request.render(splitFrontMatter(request.text).body);
    const { chunks } = splitForSpeech(html, CHUNK_CAP_CHARS);
    if (chunks.length === 0) {
      await alert('There is nothing to read aloud in this note.', { title: EXPORT_TITLE });
      return;
    }
    const base = request.path ? stem(fileName(request.path)) : 'note';
    const folder = await proposedFolder(request.activeFolder, request.path);
    const target = await saveDialog({
      defaultPath: folder ? joinPath(folder, `${base}.mp3`) : `${base}.mp3`,
      filters: AUDIO_FILTERS,
    });
    if (!target) return;
    try {
      const written = await runExport(chunks, voice, target, 'Generating Audio');
      if (written) await alert(`Saved audio to ${written}.`, { title: 'Export Complete' });
    } catch (e) {
      await alert(`Couldn't export the audio.\n\n${errorText(e)}`, { title: 'Export Audio failed' });
    }
  } finally {
    audioExportRunning.set(false);
  }
}

export interface NarrationRequest {
  script: string;
  /** The overview's name: the audio file is "<name>-overview.mp3", the note "Audio Overview - <name>.md". */
  name: string;
  /** The note or folder the overview was made from. */
  sourcePath: string;
  sourceIsFolder: boolean;
  libraryFolders: readonly string[];
  activeFolder: string | null;
  /** The companion note's text, given where the audio was written. */
  companionNote: (audioPath: string) => string;
  openSettings: () => void;
}

/** Where the companion note goes: the overview folder of the deepest library folder holding the source. */
export function companionFolder(sourcePath: string, sourceIsFolder: boolean, libraryFolders: readonly string[]): string {
  const holders = libraryFolders.filter((f) => sourcePath === f || isInside(sourcePath, f));
  const deepest = holders.sort((a, b) => b.length - a.length)[0];
  if (deepest) return OVERVIEW_FOLDER.reduce((dir, part) => joinPath(dir, part), deepest);
  return sourceIsFolder ? sourcePath : parentPath(sourcePath);
}

/** "name.md", then "name (2).md", "name (3).md" … */
export function numberedName(base: string, n: number): string {
  return n <= 1 ? `${base}.md` : `${base} (${n}).md`;
}

// How many numbered names the companion note tries before giving up.
const MAX_NAME_TRIES = 1000;

/** Writes the companion note under the first free name, creating it exclusively; null on failure. */
async function writeCompanion(folder: string, base: string, text: string): Promise<string | null> {
  try {
    await files.createDir(folder).catch(() => {});
    for (let n = 1; n <= MAX_NAME_TRIES; n++) {
      const path = joinPath(folder, numberedName(base, n));
      try {
        await files.createFile(path);
      } catch (e) {
        if (await files.exists(path).catch(() => false)) continue;
        throw e;
      }
      await files.saveAtomic(path, text, { expected: '' });
      return path;
    }
  } catch (e) {
    console.error('Writing the audio overview note failed:', e);
  }
  return null;
}

/** Narrates an audio overview's script into an audio file and writes its companion note. */
export async function narrateScript(request: NarrationRequest): Promise<void> {
  if (get(audioExportRunning)) {
    await alert('Another audio export is still running. Try again when it finishes.', { title: OVERVIEW_TITLE });
    return;
  }
  if (!claim()) return;
  try {
    const voice = await askForVoice('Narrating needs a Read-Aloud voice. Add one in Settings?', request.openSettings);
    if (!voice) return;
    const chunks = scriptChunks(request.script);
    if (chunks.length === 0) {
      await alert('The script has nothing to narrate.', { title: OVERVIEW_TITLE });
      return;
    }
    const noteFolder = request.sourceIsFolder ? request.sourcePath : parentPath(request.sourcePath);
    const folder = await proposedFolder(request.activeFolder, noteFolder ? joinPath(noteFolder, 'x') : null);
    const target = await saveDialog({
      defaultPath: folder ? joinPath(folder, `${request.name}-overview.mp3`) : `${request.name}-overview.mp3`,
      filters: AUDIO_FILTERS,
    });
    if (!target) return;
    let written: string | null;
    try {
      written = await runExport(chunks, voice, target, 'Generating Overview');
    } catch (e) {
      await alert(`Couldn't narrate the overview.\n\n${errorText(e)}`, { title: 'Audio Overview failed' });
      return;
    }
    if (!written) return;
    const folderForNote = companionFolder(request.sourcePath, request.sourceIsFolder, request.libraryFolders);
    const note = await writeCompanion(folderForNote, `Audio Overview - ${request.name}`, request.companionNote(written));
    const message = note ? `Saved the audio to ${written} and the companion note to ${note}.` : `Saved the audio to ${written}.`;
    await alert(message, { title: 'Overview Complete' });
  } finally {
    audioExportRunning.set(false);
  }
}
