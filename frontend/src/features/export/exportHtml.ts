// "Export to HTML": one stand-alone file with the note's text, diagrams, charts and images.
import { downloadDir, saveDialog } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { alert, alertFailure, announce, notify } from '../../base/dialogs/service';
import { exportHtmlDocument, missingImagesMessage, prepareExportDocument } from './document';
import { EXPORT_STYLESHEET } from './stylesheet';
import { fileName, lastSeparatorIndex } from '../../base/model';

export const EXPORT_MESSAGES = {
  noText: 'This tab has no text to export.',
  titleHtml: 'Export HTML',
  failedTitle: 'Export failed',
  failedHtml: 'Failed to export HTML.',
  titlePdf: 'Export PDF',
  failedPdf: 'Failed to export PDF.',
  pdfProgressTitle: 'Exporting PDF',
  pdfProgressUnit: 'page group',
  savedPdf: 'Exported to PDF:',
  savedHtml: 'Exported to HTML:',
} as const;

export interface ExportNoteHtmlOptions {
  /** The note's whole text; null for a tab that shows no text. */
  text: string | null;
  /** The note's file; null for a note that was never saved. */
  path: string | null;
  /** The active library folder, where the file dialog starts. */
  libraryFolder?: string | null;
}

/** The file name of the export without extension. */
export function exportBaseName(path: string | null): string {
  if (path === null) return 'Untitled';
  const name = fileName(path).replace(/\.(md|markdown|txt)$/i, '');
  return name === '' ? 'note' : name;
}

/** Joins a file name to a folder with the folder's own separator. */
export function joinExportPath(folder: string, fileName: string): string {
  if (folder === '') return fileName;
  const sep = folder.includes('\\') ? '\\' : '/';
  const trimmed = folder.endsWith('/') || folder.endsWith('\\') ? folder.slice(0, -1) : folder;
  return `${trimmed}${sep}${fileName}`;
}

export async function exportFolder(libraryFolder: string | null | undefined, path: string | null): Promise<string> {
  if (libraryFolder) return libraryFolder;
  if (path) {
    const cut = lastSeparatorIndex(path);
    if (cut > 0) return path.slice(0, cut);
  }
  try {
    return await downloadDir();
  } catch {
    return '';
  }
}

let exporting = false;

/** HTML and PDF exports run one at a time: a request while one runs is ignored (null). */
export async function oneExportAtATime<T>(run: () => Promise<T | null>): Promise<T | null> {
  if (exporting) return null;
  exporting = true;
  try {
    return await run();
  } finally {
    exporting = false;
  }
}

/**
 * Asks where to save and writes the note as a stand-alone HTML page. Resolves with the saved
 * path, or null when nothing was written (cancelled, another export running, or a failure that
 * was already shown to the user).
 */
export async function exportNoteHtml(options: ExportNoteHtmlOptions): Promise<string | null> {
  return oneExportAtATime(async () => {
    if (options.text === null) {
      await alert(EXPORT_MESSAGES.noText, { title: EXPORT_MESSAGES.titleHtml });
      return null;
    }
    try {
      const base = exportBaseName(options.path);
      const folder = await exportFolder(options.libraryFolder, options.path);
      const target = await saveDialog({
        defaultPath: joinExportPath(folder, `${base}.html`),
        filters: [{ name: 'HTML', extensions: ['html'] }],
      });
      if (!target) return null;
      const prepared = await prepareExportDocument(options.text, options.path, EXPORT_STYLESHEET);
      const missing = missingImagesMessage(prepared.missingImages);
      try {
        const html = exportHtmlDocument(prepared.body.innerHTML, base, EXPORT_STYLESHEET);
        await files.save(target, html);
      } finally {
        prepared.dispose();
      }
      if (missing !== null) await alert(`The page was saved to ${target}.\n\n${missing}`, { title: EXPORT_MESSAGES.titleHtml });
      else {
        notify(`${EXPORT_MESSAGES.savedHtml} ${target}`, { kind: 'success' });
        announce(EXPORT_MESSAGES.savedHtml);
      }
      return target;
    } catch (e) {
      await alertFailure(EXPORT_MESSAGES.failedTitle, EXPORT_MESSAGES.failedHtml, e);
      return null;
    }
  });
}
