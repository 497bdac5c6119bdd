// Turns a rendered note into a US-letter PDF one page group at a time (see pdfGroups.ts).
import { blockHeights, pageGroups, type PageGroup } from './pdfGroups';
import { EXPORT_WIDTH } from './document';

export const PDF_LEFTOVER_CLASSES = ['html2pdf__overlay', 'html2pdf__container'];
const HOST_OFFSET_PX = 10_000;

/** The part of html2pdf.js's worker chain this module uses. */
export interface PdfWorker {
  set(options: object): PdfWorker;
  from(source: HTMLElement): PdfWorker;
  toContainer(): PdfWorker;
  toCanvas(): PdfWorker;
  toPdf(): PdfWorker;
  get(key: 'pdf'): PdfWorker;
  then(onfulfilled?: ((value: never) => unknown) | null, onrejected?: ((reason: unknown) => unknown) | null): PdfWorker;
  outputPdf(type: 'arraybuffer'): PromiseLike<ArrayBuffer>;
}
export type PdfLibrary = () => PdfWorker;

export interface RenderPdfOptions {
  body: HTMLElement;
  css: string;
  filename: string;
  onProgress?: (done: number, total: number) => void;
  /** Tests hand in a stand-in for the library. */
  library?: () => Promise<PdfLibrary>;
}

const loadHtml2pdf = async (): Promise<PdfLibrary> => (await import('html2pdf.js')).default as unknown as PdfLibrary;

/**
 * The rasteriser copies the whole page before it draws one group. Everything at the top of the
 * body but the library's own overlay (the window's screens, an open long note, the prepared
 * export) is left out of that copy: the group carries its own stylesheet, and copying a long
 * note once per group made long exports slow down with every page.
 */
export function outsideTheGroup(el: Element): boolean {
  return el.parentElement === document.body && !el.classList.contains(PDF_LEFTOVER_CLASSES[0]!);
}

export function pdfOptions(filename: string): object {
  return {
    margin: 0.5,
    filename,
    image: { type: 'jpeg', quality: 0.98 },
    html2canvas: { scale: 2, ignoreElements: outsideTheGroup },
    jsPDF: { unit: 'in', format: 'letter', orientation: 'portrait' },
  };
}

/** Removes what the PDF library left in the page; answers how many elements went. */
export function removePdfLeftovers(): number {
  const found = document.querySelectorAll(PDF_LEFTOVER_CLASSES.map((c) => `.${c}`).join(', '));
  let removed = 0;
  for (const el of found) {
    if (!el.isConnected) continue; // inside a leftover removed just before
    el.remove();
    removed++;
  }
  return removed;
}

function measureGroups(body: HTMLElement): PageGroup[] {
  const blocks = [...body.children] as HTMLElement[];
  const origin = body.getBoundingClientRect();
  const tops = blocks.map((b) => b.getBoundingClientRect().top - origin.top);
  return pageGroups(blockHeights(tops, origin.height));
}

function groupContainer(body: HTMLElement, css: string, group: PageGroup | null): HTMLElement {
  const container = document.createElement('div');
  container.style.width = EXPORT_WIDTH;
  const style = document.createElement('style');
  style.textContent = css;
  const content = document.createElement('div');
  content.className = 'markdown-body';
  content.style.paddingTop = '0';
  content.style.paddingBottom = '0';
  const copies = group ? [...body.children].slice(group.start, group.end).map((b) => b.cloneNode(true)) : [];
  if (group?.clip) {
    const window = document.createElement('div');
    Object.assign(window.style, { height: `${group.clip.height}px`, overflow: 'hidden' });
    const inner = document.createElement('div');
    inner.style.marginTop = `-${group.clip.top}px`;
    inner.append(...copies);
    window.append(inner);
    content.append(window);
  } else {
    content.append(...copies);
  }
  container.append(style, content);
  return container;
}

const yieldToPage = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export async function renderPdf(options: RenderPdfOptions): Promise<Uint8Array> {
  const html2pdf = await (options.library ?? loadHtml2pdf)();
  const groups = measureGroups(options.body);
  const host = document.createElement('div');
  Object.assign(host.style, { position: 'fixed', left: `-${HOST_OFFSET_PX}px`, top: '0', width: EXPORT_WIDTH });
  host.setAttribute('aria-hidden', 'true');
  document.body.append(host);
  try {
    let worker = html2pdf().set(pdfOptions(options.filename));
    const plan: (PageGroup | null)[] = groups.length === 0 ? [null] : groups;
    for (let i = 0; i < plan.length; i++) {
      const container = groupContainer(options.body, options.css, plan[i]!);
      host.replaceChildren(container);
      if (i > 0) worker = worker.get('pdf').then((pdf: { addPage(): void }) => pdf.addPage());
      worker = worker.from(container).toContainer().toCanvas().toPdf();
      await worker;
      if (groups.length > 0) options.onProgress?.(i + 1, groups.length);
      await yieldToPage();
    }
    return new Uint8Array(await worker.outputPdf('arraybuffer'));
  } finally {
    host.remove();
    removePdfLeftovers();
  }
}
