export { exportNoteHtml, exportBaseName, joinExportPath, EXPORT_MESSAGES } from './exportHtml';
export type { ExportNoteHtmlOptions } from './exportHtml';
export { exportHtmlDocument, prepareExportDocument } from './document';
export type { PreparedDocument } from './document';
export { EXPORT_STYLESHEET } from './stylesheet';
