// Importing a document as a note: the chooser, the conversion under its overlay, the save dialog,
// the note with its images, and the summary. Every staged conversion ends in exactly one of a
// finalize or a discard, so no staging folder is left behind.
import { writable } from 'svelte/store';
import { errorText, openDialog, saveDialog } from '../../base/bridge';
import { documentImport, files } from '../../base/bridge/clients';
import type { ConvertResult, FinalizeResult } from '../../base/bridge/commands';
import { alert } from '../../base/dialogs/service';
import { fileName, isConvertiblePath, isInside, isPreviewablePath } from '../../base/model';
import { importSummary, planDrop, proposedNotePath } from './importText';
import type { ImportHost } from '../../state/workspace/parts';

export type ChooserAnswer = 'cancel' | 'preview' | 'convert';

export interface ImportUi {
  chooser: { name: string; previewable: boolean; answer: (a: ChooserAnswer) => void } | null;
  converting: { name: string; startedAt: number } | null;
  dragging: boolean;
}

export const importUi = writable<ImportUi>({ chooser: null, converting: null, dragging: false });

// prettier-ignore
export const DOCUMENT_FILTERS = [
  { name: 'Documents', extensions: ['pdf', 'docx', 'doc', 'pptx', 'ppt', 'xlsx', 'xls', 'epub', 'html', 'htm', 'csv', 'json', 'xml'] },
  { name: 'All Files', extensions: ['*'] },
];
const MARKDOWN_FILTERS = [{ name: 'Markdown', extensions: ['md', 'markdown'] }];

function askChooser(name: string, previewable: boolean): Promise<ChooserAnswer> {
  return new Promise((resolve) => {
    importUi.update((u) => {
      // A chooser still open for another file counts as cancelled.
      u.chooser?.answer('cancel');
      return {
        ...u,
        chooser: {
          name,
          previewable,
          answer: (a) => {
            importUi.update((v) => ({ ...v, chooser: null }));
            resolve(a);
          },
        },
      };
    });
  });
}

function discard(importId: string | null): void {
  if (importId) void documentImport.discard(importId).catch(() => {});
}

/** Converts a document into a note; with consent the chooser asks first. */
export async function importDocument(path: string, host: ImportHost, consent = true): Promise<void> {
  const name = fileName(path);
  if (!isConvertiblePath(path)) {
    await alert('Vellumly cannot convert this file type yet.', { title: 'Cannot import' });
    return;
  }
  if (consent) {
    const answer = await askChooser(name, isPreviewablePath(path));
    if (answer === 'cancel') return;
    if (answer === 'preview') return host.openPreview(path);
  }

  let result: ConvertResult;
  importUi.update((u) => ({ ...u, converting: { name, startedAt: Date.now() } }));
  try {
    result = await documentImport.convert(path);
  } catch (e) {
    const code = (e as { code?: string } | null)?.code;
    if (code === 'Cancelled') return;
    const message = (e as { message?: unknown } | null)?.message;
    await alert(typeof message === 'string' && message ? message : 'Something went wrong while converting this document.', {
      title: 'Could not import',
    });
    return;
  } finally {
    importUi.update((u) => ({ ...u, converting: null }));
  }

  const importId = result.import_id ?? null;
  let dest: string | null;
  try {
    dest = await saveDialog({ defaultPath: proposedNotePath(path), filters: MARKDOWN_FILTERS });
  } catch (e) {
    console.error('Save dialog failed:', e);
    dest = null;
  }
  if (!dest) {
    discard(importId);
    return;
  }

  let finalized: FinalizeResult | null = null;
  try {
    if (importId && result.image_count > 0) finalized = await documentImport.finalize(importId, dest, result.markdown);
    else {
      await files.save(dest, result.markdown);
      discard(importId);
    }
  } catch (e) {
    discard(importId);
    await alert(`Failed to save the converted file.\n\n${errorText(e)}`, { title: 'Could not save' });
    return;
  }

  await host.openNote(dest);
  const library = host.library();
  if (library && isInside(dest, library)) await host.refreshLibrary().catch((e) => console.error('Refreshing the library failed:', e));
  await alert(importSummary({ sourceName: name, markdown: result.markdown, finalized, notePath: dest, library }), {
    title: 'Import Complete',
  });
}

/** "Import Document...": a file dialog, then the import with the chooser. */
export async function pickAndImportDocument(host: ImportHost): Promise<void> {
  let chosen: string | string[] | null;
  try {
    chosen = await openDialog({ multiple: false, filters: DOCUMENT_FILTERS });
  } catch (e) {
    console.error('Open dialog failed:', e);
    await alert('Failed to open the file dialog.', { title: 'Could not import' });
    return;
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (path) await importDocument(path, host);
}

/** Files dropped on the window: one document is imported; anything else opens or joins the library. */
export async function importDropped(paths: readonly string[], host: ImportHost): Promise<void> {
  const plan = planDrop(paths);
  if (plan.kind === 'none') {
    await alert('None of those files can be imported.', { title: 'Nothing to import' });
    return;
  }
  if (plan.kind === 'other') return host.openOther(plan.path);
  if (plan.skipped) {
    await alert(`Importing ${fileName(plan.path)}. Please import other files one at a time.`, { title: 'One at a Time' });
  }
  await importDocument(plan.path, host);
}

export function cancelConversion(): void {
  importUi.update((u) => ({ ...u, converting: null }));
  void documentImport.cancel().catch((e) => console.error('cancel_conversion failed:', e));
}
