// The problem report's texts: what is copied and what the e-mail carries.
export const SUPPORT_ADDRESS = 'support@vellumly.app';
export const REPORT_SUBJECT = 'Vellumly problem report';
export const DIAGNOSTICS_PENDING = 'Collecting details about this computer...';
export const DIAGNOSTICS_FAILED = 'The diagnostics could not be collected on this computer.';
export const COPY_FAILED = 'The report could not be copied. Select the text in the preview and copy it manually.';
export const COPIED_MS = 2000;

/** The message and the diagnostics, as copied and as e-mailed. */
export function reportText(message: string, diagnostics: string): string {
  return `${message.trim()}\n\n${diagnostics}`;
}

export function mailtoLink(message: string, diagnostics: string, address = SUPPORT_ADDRESS): string {
  return `mailto:${address}?subject=${encodeURIComponent(REPORT_SUBJECT)}&body=${encodeURIComponent(reportText(message, diagnostics))}`;
}

/** The window event that opens the problem report. */
export const OPEN_REPORT_EVENT = 'vellumly:open-report';
export function openReport(): void {
  window.dispatchEvent(new Event(OPEN_REPORT_EVENT));
}
