// "Export to PDF": the note rendered as for HTML, rasterised page group by page group under the
// progress overlay, and written as bytes.
import { saveDialog } from '../bridge';
import { alert, alertFailure, announce, notify } from '../dialogs/service';
import { openProgress } from '../dialogs/progress';
import { missingImagesMessage, prepareExportDocument } from './document';
import { EXPORT_MESSAGES, exportBaseName, exportFolder, joinExportPath, oneExportAtATime, type ExportNoteHtmlOptions } from './exportHtml';
import { removePdfLeftovers, renderPdf, type PdfLibrary } from './renderPdf';
import { saveInSlices } from './saveInSlices';
import { EXPORT_STYLESHEET } from './stylesheet';

export async function exportNotePdf(options: ExportNoteHtmlOptions & { library?: () => Promise<PdfLibrary> }): Promise<string | null> {
  return oneExportAtATime(async () => {
    if (options.text === null) {
      await alert(EXPORT_MESSAGES.noText, { title: EXPORT_MESSAGES.titlePdf });
      return null;
    }
    let progress: ReturnType<typeof openProgress> | null = null;
    try {
      const base = exportBaseName(options.path);
      const folder = await exportFolder(options.libraryFolder, options.path);
      const target = await saveDialog({
        defaultPath: joinExportPath(folder, `${base}.pdf`),
        filters: [{ name: 'PDF', extensions: ['pdf'] }],
      });
      if (!target) return null;
      progress = openProgress({ title: EXPORT_MESSAGES.pdfProgressTitle, unit: EXPORT_MESSAGES.pdfProgressUnit, done: 0, total: 1 });
      const prepared = await prepareExportDocument(options.text, options.path, EXPORT_STYLESHEET);
      let bytes: Uint8Array;
      const missing = missingImagesMessage(prepared.missingImages);
      try {
        bytes = await renderPdf({
          body: prepared.body,
          css: EXPORT_STYLESHEET,
          filename: `${base}.pdf`,
          onProgress: (done, total) => progress?.update(done, total),
          library: options.library,
        });
      } finally {
        prepared.dispose();
      }
      await saveInSlices(target, bytes);
      progress?.close();
      progress = null;
      if (missing !== null) await alert(`The PDF was saved to ${target}.\n\n${missing}`, { title: EXPORT_MESSAGES.titlePdf });
      else {
        notify(`${EXPORT_MESSAGES.savedPdf} ${target}`, { kind: 'success' });
        announce(EXPORT_MESSAGES.savedPdf);
      }
      return target;
    } catch (e) {
      progress?.close();
      progress = null;
      removePdfLeftovers();
      await alertFailure(EXPORT_MESSAGES.failedTitle, EXPORT_MESSAGES.failedPdf, e);
      return null;
    } finally {
      progress?.close();
      removePdfLeftovers();
    }
  });
}
