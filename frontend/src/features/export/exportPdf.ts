// "Export to PDF": the note rendered as for HTML, rasterised page group by page group under the
// progress overlay, and written to the file in slices as the pages are made.
import { saveDialog } from '../../base/bridge';
import { alert, alertFailure, announce, notify } from '../../base/dialogs/service';
import { openProgress } from '../../base/dialogs/progress';
import { missingImagesMessage, prepareExportDocument } from './document';
import { EXPORT_MESSAGES, exportBaseName, exportFolder, joinExportPath, oneExportAtATime, type ExportNoteHtmlOptions } from './exportHtml';
import { removePdfLeftovers, renderPdf, type PdfLibrary } from './renderPdf';
import { openSliceSink, type SliceSink } from './saveInSlices';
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
      const missing = missingImagesMessage(prepared.missingImages);
      // The file goes to the back end while the pages are made; it replaces the target only
      // once it is complete.
      let sink: SliceSink | null = null;
      try {
        sink = await openSliceSink(target);
        const out = sink;
        await renderPdf({
          body: prepared.body,
          css: EXPORT_STYLESHEET,
          filename: `${base}.pdf`,
          write: (chunk) => out.write(chunk),
          onProgress: (done, total) => progress?.update(done, total),
          library: options.library,
        });
        await sink.finish();
      } catch (e) {
        await sink?.abort();
        throw e;
      } finally {
        prepared.dispose();
      }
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
