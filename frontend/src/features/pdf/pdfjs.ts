// Opening PDFs with pdf.js: its worker, character maps, standard fonts and decoders come from our
// own front-end assets, and nothing in a document runs as code.
import * as pdfjs from 'pdfjs-dist';
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url';

export { pdfjs };
export type PdfDocument = pdfjs.PDFDocumentProxy;
export type PdfPage = pdfjs.PDFPageProxy;

export const PDFJS_BASE = '/pdfjs/';

let configured = false;

export function openPdf(bytes: Uint8Array): pdfjs.PDFDocumentLoadingTask {
  if (!configured) {
    pdfjs.GlobalWorkerOptions.workerSrc = workerUrl;
    configured = true;
  }
  return pdfjs.getDocument({
    // pdf.js takes ownership of the buffer it is given: hand it a copy.
    data: bytes.slice(),
    cMapUrl: `${PDFJS_BASE}cmaps/`,
    cMapPacked: true,
    standardFontDataUrl: `${PDFJS_BASE}standard_fonts/`,
    wasmUrl: `${PDFJS_BASE}wasm/`,
    iccUrl: `${PDFJS_BASE}iccs/`,
    verbosity: pdfjs.VerbosityLevel.ERRORS,
    // Fonts are never compiled into functions, and no document script or form logic runs.
    isEvalSupported: false,
    enableXfa: false,
  });
}

/** The text items of a page as the text layer shows them; a line end counts as whitespace. */
export function pageItems(content: { items: readonly object[] }): string[] {
  return content.items.flatMap((item) => ('str' in item ? [(item as { str: string; hasEOL?: boolean }).str + ((item as { hasEOL?: boolean }).hasEOL ? '\n' : '')] : []));
}

export interface OutlineNode {
  id: string;
  title: string;
  dest: string | unknown[] | null;
  children: OutlineNode[];
}

type RawOutline = { title: string; dest: string | unknown[] | null; items: RawOutline[] };

export function outlineTree(items: readonly RawOutline[] | null, prefix = ''): OutlineNode[] {
  return (items ?? []).map((item, i) => {
    const id = prefix === '' ? String(i) : `${prefix}.${i}`;
    return { id, title: item.title.trim() || 'Untitled', dest: item.dest, children: outlineTree(item.items, id) };
  });
}

/** The page number (from 1) an outline destination points at, or null. */
export async function destinationPage(doc: PdfDocument, dest: string | unknown[] | null): Promise<number | null> {
  const explicit = typeof dest === 'string' ? await doc.getDestination(dest) : dest;
  const target = explicit?.[0];
  if (target === undefined || target === null) return null;
  if (typeof target === 'number') return target + 1;
  try {
    return (await doc.getPageIndex(target as Parameters<PdfDocument["getPageIndex"]>[0])) + 1;
  } catch {
    return null;
  }
}

/** A link's address when it is http or https; other links are ignored. */
export function webLink(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
  } catch {
    return null;
  }
}
