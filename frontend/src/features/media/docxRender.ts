// A Word document as one whole, sanitised HTML document for the preview frame.
import DOMPurify from 'dompurify';
import { zipGuard, ZipGuardError } from './zipGuard';
import { framedDocument } from './htmlPreview';

export const DOCX_FAILED = 'This document could not be opened. It may be corrupt or password protected.';

export async function renderDocx(bytes: Uint8Array): Promise<string> {
  zipGuard(bytes);
  const { renderAsync } = await import('docx-preview');
  const body = document.createElement('div');
  const styles = document.createElement('div');
  try {
    await renderAsync(bytes, body, styles, {
      inWrapper: true,
      useBase64URL: true,
      breakPages: true,
      ignoreLastRenderedPageBreak: true,
      renderHeaders: true,
      renderFooters: true,
      renderFootnotes: true,
      renderEndnotes: true,
      renderChanges: false,
      renderComments: false,
      renderAltChunks: true,
    });
  } catch (e) {
    console.error('Word preview failed:', e);
    throw new Error(DOCX_FAILED);
  }
  const whole = `<!DOCTYPE html><html><head><meta charset="utf-8">${styles.innerHTML}</head><body>${body.innerHTML}</body></html>`;
  const clean = DOMPurify.sanitize(whole, { WHOLE_DOCUMENT: true, ADD_TAGS: ['style'] }) as unknown as string;
  return framedDocument(clean);
}

export function docxErrorText(e: unknown): string {
  if (e instanceof ZipGuardError) return e.message;
  return DOCX_FAILED;
}
