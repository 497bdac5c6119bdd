// Turns a rendered note into a US-letter PDF one page group at a time (see pdfGroups.ts).
import { yieldToPage } from '../../state/frame/timings';
import { blockHeights, pageGroups, type PageGroup } from './pdfGroups';
import { EXPORT_WIDTH } from './document';
import type { JpegJob, JpegReply } from './jpegWorker';
import { PdfStreamWriter, type ChunkSink } from './pdfWriter';

export const PDF_LEFTOVER_CLASSES = ['html2pdf__overlay', 'html2pdf__container'];

/** The part of html2pdf.js's worker chain this module uses: it lays a group out and rasterises it. */
export interface PdfWorker {
  set(options: object): PdfWorker;
  from(source: HTMLElement): PdfWorker;
  toContainer(): PdfWorker;
  toCanvas(): PdfWorker;
  get(key: 'canvas'): PromiseLike<HTMLCanvasElement>;
}
export type PdfLibrary = () => PdfWorker;

/** Encodes rows top to top + height of a group's raster as one JPEG page. */
export type PageEncoder = (canvas: HTMLCanvasElement, top: number, height: number, quality: number) => Promise<Uint8Array>;

export interface RenderPdfOptions {
  body: HTMLElement;
  css: string;
  filename: string;
  /** Receives the PDF's bytes in order as the pages are made. */
  write: ChunkSink;
  onProgress?: (done: number, total: number) => void;
  /** Tests hand in a stand-in for the library and for the JPEG encoder. */
  library?: () => Promise<PdfLibrary>;
  encodePage?: PageEncoder;
}

const loadHtml2pdf = async (): Promise<PdfLibrary> => (await import('html2pdf.js')).default as unknown as PdfLibrary;

/**
 * The rasteriser copies the whole page into a frame of its own before it draws one group.
 * Everything at the top of the body but the library's own overlay (the window's screens, an open
 * long note, the prepared export) is left out of that copy, and so is the head but its meta
 * elements: the group carries the export's own stylesheet, as the HTML export does. Copying a
 * long note once per group made long exports slow down with every page; the head's preloaded
 * modules were fetched and compiled again for each group; and the window's stylesheets reached
 * the export: its heading sizes and the colours of code changed with the window's theme.
 */
export function outsideTheGroup(el: Element): boolean {
  if (el.parentElement === document.head) return !(el instanceof HTMLMetaElement);
  return el.parentElement === document.body && !el.classList.contains(PDF_LEFTOVER_CLASSES[0]!);
}

// US letter with half-inch margins, in points; a group's raster is cut into pages of the inner
// area's shape.
const POINTS_PER_INCH = 72;
const PAGE_WIDTH_PT = 8.5 * POINTS_PER_INCH;
const PAGE_HEIGHT_PT = 11 * POINTS_PER_INCH;
const MARGIN_PT = 0.5 * POINTS_PER_INCH;
const INNER_WIDTH_PT = PAGE_WIDTH_PT - 2 * MARGIN_PT;
const INNER_HEIGHT_PT = PAGE_HEIGHT_PT - 2 * MARGIN_PT;
export const JPEG_QUALITY = 0.92;
export const RASTER_SCALE = 1.5;
/**
 * JPEG encoders: the drawing outran two of them, so up to four where the machine has the cores
 * (half of them, leaving the rest to the drawing, the browser's raster and the back end).
 */
export function jpegWorkerCount(cores = typeof navigator === 'undefined' ? 0 : navigator.hardwareConcurrency || 0): number {
  return Math.max(MIN_JPEG_WORKERS, Math.min(MAX_JPEG_WORKERS, Math.floor(cores / 2)));
}
const MIN_JPEG_WORKERS = 2;
const MAX_JPEG_WORKERS = 4;

/** Marks the group a drawing in flight is for, on the element handed to the library. */
const GROUP_MARK = 'data-pdf-group';
let nextMark = 0;

/**
 * The library's options for drawing one group: `mark` names the group's element, so a copy of
 * the page made for one group leaves out the others in flight; `native` is the group itself, to
 * be drawn through SVG (see nativeDrawingOptions), or null to be drawn element by element.
 */
export function pdfOptions(filename: string, mark: string, native: HTMLElement | null = null): object {
  const outside = (el: Element) =>
    outsideTheGroup(el) || (el.parentElement === document.body && el.querySelector(`[${GROUP_MARK}="${mark}"]`) === null);
  return {
    margin: 0.5,
    filename,
    image: { type: 'jpeg', quality: JPEG_QUALITY },
    html2canvas: native ? nativeDrawingOptions(native, outside) : { scale: RASTER_SCALE, ignoreElements: outside, logging: false },
    jsPDF: { unit: 'in', format: 'letter', orientation: 'portrait' },
  };
}

/**
 * The rasteriser's SVG drawing puts its copy of the group into an SVG foreignObject and lets the
 * browser draw that picture onto the canvas, in one native paint instead of reading every
 * element's style and every word's boxes and drawing them one by one. Only the group's own
 * element goes into that picture, so it carries the export's stylesheet with it and nothing of
 * the window's.
 *
 * Left to itself, that mode copies every computed property of every element onto its copy as
 * inline style (the picture cannot reach the page's stylesheets), which cost more than the
 * drawing saved. So the library copies only its own empty frame around the group, and the
 * group, which carries its stylesheet, goes into the copy once it is made (`onclone`), before
 * the library measures it, so the group is measured as it is drawn.
 */
function nativeDrawingOptions(group: HTMLElement, outside: (el: Element) => boolean): object {
  return {
    scale: RASTER_SCALE,
    logging: false,
    foreignObjectRendering: true,
    // The library draws the foreignObject one CSS pixel times the scale right of and below the
    // origin, and moves the picture by x (and y) twice over, once before and once after scaling:
    // this x puts the group's corner on the canvas's corner.
    x: RASTER_SCALE / (RASTER_SCALE + 1),
    y: RASTER_SCALE / (RASTER_SCALE + 1),
    ignoreElements: (el: Element) => outside(el) || el.parentElement?.classList.contains(PDF_LEFTOVER_CLASSES[1]!) === true,
    onclone: (copy: Document) => {
      const frame = copy.querySelector<HTMLElement>(`.${PDF_LEFTOVER_CLASSES[1]}`);
      if (!frame) throw new Error('The PDF library made no copy of the page group.');
      frame.style.cssText = `position: absolute; left: 0; top: 0; margin: 0; padding: 0; width: ${EXPORT_WIDTH}; background: #ffffff;`;
      frame.append(copy.adoptNode(group));
    },
  };
}

let nativeDrawingWorks: Promise<boolean> | null = null;

/**
 * Whether this browser draws an SVG foreignObject onto a canvas and still lets the page read the
 * canvas back (some engines mark such a canvas as unreadable, and the pages could then not be
 * encoded): a small green square is drawn and its middle pixel read.
 */
export function canDrawNatively(): Promise<boolean> {
  nativeDrawingWorks ??= (async () => {
    try {
      const size = 8;
      const svg =
        `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}"><foreignObject width="100%" height="100%">` +
        `<div xmlns="http://www.w3.org/1999/xhtml" style="width:${size}px;height:${size}px;background:rgb(0,255,0)"></div></foreignObject></svg>`;
      const img = new Image();
      await new Promise<void>((resolve, reject) => {
        img.onload = () => resolve();
        img.onerror = () => reject(new Error('no SVG drawing'));
        img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
      });
      const canvas = document.createElement('canvas');
      canvas.width = size;
      canvas.height = size;
      const ctx = canvas.getContext('2d', { willReadFrequently: true });
      if (!ctx) return false;
      ctx.drawImage(img, 0, 0);
      const [r, g, b] = ctx.getImageData(size / 2, size / 2, 1, 1).data;
      return r === 0 && g === 255 && b === 0;
    } catch {
      return false;
    }
  })();
  return nativeDrawingWorks;
}

/** The pages a raster of this size makes: each page's first row and height, in pixels. */
export function pageSlices(width: number, height: number): { top: number; height: number }[] {
  if (width <= 0 || height <= 0) return [];
  const pageRows = Math.floor((width * INNER_HEIGHT_PT) / INNER_WIDTH_PT);
  const slices = [];
  for (let top = 0; top < height; top += pageRows) slices.push({ top, height: Math.min(pageRows, height - top) });
  return slices;
}

/** The browser's encoder on the page's thread, where no worker can draw off screen. */
export const encodeJpegPageHere: PageEncoder = async (canvas, top, height, quality) => {
  const page = document.createElement('canvas');
  page.width = canvas.width;
  page.height = height;
  const ctx = page.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('The browser gave no canvas to draw a PDF page on.');
  ctx.fillStyle = 'white';
  ctx.fillRect(0, 0, page.width, height);
  ctx.drawImage(canvas, 0, top, page.width, height, 0, 0, page.width, height);
  const blob = await new Promise<Blob | null>((resolve) => page.toBlob(resolve, 'image/jpeg', quality));
  // A canvas holds its pixels until it is collected; a zero size lets them go now.
  page.width = 0;
  page.height = 0;
  if (!blob) throw new Error('The browser could not encode a PDF page as JPEG.');
  return new Uint8Array(await blob.arrayBuffer());
};

/**
 * Encodes pages in workers. The page's own toBlob waits for idle time on the page's thread,
 * which the rasteriser keeps busy, so encoding there took as long again as drawing.
 */
export function jpegWorkers(count = jpegWorkerCount()): { encode: PageEncoder; close(): void } {
  if (typeof Worker === 'undefined' || typeof OffscreenCanvas === 'undefined' || typeof createImageBitmap === 'undefined') {
    return { encode: encodeJpegPageHere, close() {} };
  }
  const workers: Worker[] = [];
  const waiting = new Map<number, { resolve: (b: Uint8Array) => void; reject: (e: Error) => void }>();
  let next = 0;
  let broken = false;
  const start = () => {
    try {
      for (let i = 0; i < count; i++) {
        const worker = new Worker(new URL('./jpegWorker.ts', import.meta.url), { type: 'module' });
        worker.onmessage = (e: MessageEvent<JpegReply>) => {
          const job = waiting.get(e.data.id);
          waiting.delete(e.data.id);
          if (!job) return;
          if (e.data.bytes) job.resolve(new Uint8Array(e.data.bytes));
          else job.reject(new Error(e.data.error ?? 'The browser could not encode a PDF page as JPEG.'));
        };
        worker.onerror = () => {
          broken = true;
          for (const job of waiting.values()) job.reject(new Error('The PDF page encoder stopped.'));
          waiting.clear();
        };
        workers.push(worker);
      }
    } catch {
      broken = true;
    }
  };
  return {
    async encode(canvas, top, height, quality) {
      if (workers.length === 0 && !broken) start();
      if (broken) return encodeJpegPageHere(canvas, top, height, quality);
      try {
        const bitmap = await createImageBitmap(canvas, 0, top, canvas.width, height);
        const id = next++;
        return await new Promise<Uint8Array>((resolve, reject) => {
          waiting.set(id, { resolve, reject });
          // The library paints each raster's background white before it draws the group.
          workers[id % workers.length]!.postMessage({ id, bitmap, quality, opaque: true } satisfies JpegJob, [bitmap]);
        });
      } catch {
        // A browser that starts the worker but cannot draw or encode in it (or not at all) still
        // exports: this page and the rest are encoded here.
        broken = true;
        return encodeJpegPageHere(canvas, top, height, quality);
      }
    },
    close() {
      for (const worker of workers) worker.terminate();
      workers.length = 0;
    },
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

/**
 * Cuts the prepared note into groups by its blocks' heights, each from its top to the next one's.
 * The first block's top margin is drawn above it at the top of the first page (the group has no
 * padding there to stop it), so it counts with that block; every later group starts at its first
 * block's top, the margin above it being the gap at the end of the block before (groupContainer).
 * Left out, a group drawn a margin taller than its whole pages spilled a blank page.
 */
function measureGroups(body: HTMLElement): PageGroup[] {
  const blocks = [...body.children] as HTMLElement[];
  const origin = body.getBoundingClientRect();
  const tops = blocks.map((b) => b.getBoundingClientRect().top - origin.top);
  const heights = blockHeights(tops, origin.height);
  if (heights.length > 0) heights[0]! += Math.max(0, tops[0]! - (parseFloat(getComputedStyle(body).paddingTop) || 0));
  return pageGroups(heights);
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
  const copies = group ? [...body.children].slice(group.start, group.end).map((b) => b.cloneNode(true) as HTMLElement) : [];
  // The gap above a later group's first block ended the group before (measureGroups).
  if (group && group.start > 0 && !group.clip && copies[0]) copies[0].style.marginTop = '0';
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

/**
 * Draws one group through the library. Drawn through SVG, the library is handed an empty
 * stand-in: the group goes into its copy only (see nativeDrawingOptions), where laying out and
 * styling a copy of the group in the window as well cost as much again. A group the SVG drawing
 * fails on (the browser could not read the picture back) is drawn again element by element.
 */
async function drawGroup(html2pdf: PdfLibrary, options: RenderPdfOptions, group: PageGroup | null, native: boolean): Promise<HTMLCanvasElement> {
  const mark = String(nextMark++);
  const draw = (nativeDrawing: boolean) => {
    const container = groupContainer(options.body, options.css, group);
    const source = nativeDrawing ? document.createElement('div') : container;
    source.style.width = EXPORT_WIDTH;
    source.setAttribute(GROUP_MARK, mark);
    return html2pdf().set(pdfOptions(options.filename, mark, nativeDrawing ? container : null)).from(source).toContainer().toCanvas().get('canvas');
  };
  // What the library left in the page for this group only: other groups may be in flight.
  const removeLeftovers = () => document.querySelector(`[${GROUP_MARK}="${mark}"]`)?.closest(`.${PDF_LEFTOVER_CLASSES[0]}`)?.remove();
  if (native) {
    try {
      return await draw(true);
    } catch {
      removeLeftovers();
    }
  }
  try {
    return await draw(false);
  } finally {
    removeLeftovers();
  }
}

/**
 * Groups drawn at once. The drawing waits on the browser between its steps (the copy's frame
 * loading, the SVG picture decoding, the raster being read back), time the next group's
 * drawing fills.
 */
export const DRAWINGS_IN_FLIGHT = 2;

/**
 * Drawn groups whose pages may still be encoding while the next group is drawn. One made the
 * drawing wait for the encoders after every group; each such group holds its pages' bitmaps
 * (about 6 MB a page at scale 1.5), so the number stays small.
 */
export const GROUPS_IN_FLIGHT = 2;

/**
 * Encoded groups whose pages may still wait to be written. Their JPEGs are small (a few hundred
 * KB a page); the drawing no longer waits for the back end to take each slice of the file.
 */
export const GROUPS_UNWRITTEN = 4;

/**
 * Rasterises the note group by group and writes the PDF as it goes. DRAWINGS_IN_FLIGHT groups
 * are drawn at once; while they are, the pages of up to GROUPS_IN_FLIGHT groups before are
 * encoded, and those of up to GROUPS_UNWRITTEN written, always in page order.
 */
export async function renderPdf(options: RenderPdfOptions): Promise<number> {
  const html2pdf = await (options.library ?? loadHtml2pdf)();
  const workers = options.encodePage ? null : jpegWorkers();
  const encode = options.encodePage ?? workers!.encode;
  const groups = measureGroups(options.body);
  const native = options.library ? false : await canDrawNatively();
  const writer = new PdfStreamWriter(options.write, PAGE_WIDTH_PT, PAGE_HEIGHT_PT);
  // Each group's write starts after the one before it ends, so pages go out in order; the
  // chain fails at the first page that fails, and every later group's write with it.
  let written: Promise<void> = Promise.resolve();
  const encoding: Promise<unknown>[] = [];
  const unwritten: Promise<void>[] = [];
  const drawings: Promise<HTMLCanvasElement>[] = [];
  let started = 0;
  try {
    const plan: (PageGroup | null)[] = groups.length === 0 ? [null] : groups;
    for (let i = 0; i < plan.length; i++) {
      while (started < plan.length && started < i + DRAWINGS_IN_FLIGHT) {
        const drawing = drawGroup(html2pdf, options, plan[started++]!, native);
        drawing.catch(() => {});
        drawings.push(drawing);
      }
      const canvas = await drawings.shift()!;
      while (encoding.length >= GROUPS_IN_FLIGHT) await encoding.shift();
      while (unwritten.length >= GROUPS_UNWRITTEN) await unwritten.shift();
      // Each page copies its rows out of the raster before this returns, so the raster can go.
      const pixelWidth = canvas.width;
      const pages = pageSlices(canvas.width, canvas.height).map((slice) => ({
        slice,
        jpeg: encode(canvas, slice.top, slice.height, JPEG_QUALITY),
      }));
      for (const page of pages) page.jpeg.catch(() => {});
      const encoded = Promise.all(pages.map((page) => page.jpeg));
      encoded.catch(() => {});
      encoding.push(encoded);
      written = written.then(async () => {
        for (const { slice, jpeg } of pages) {
          await writer.addJpegPage({
            jpeg: await jpeg,
            pixelWidth,
            pixelHeight: slice.height,
            left: MARGIN_PT,
            top: MARGIN_PT,
            width: INNER_WIDTH_PT,
            height: (slice.height * INNER_WIDTH_PT) / pixelWidth,
          });
        }
      });
      // Seen when awaited; this only keeps the browser from calling it unhandled meanwhile.
      written.catch(() => {});
      unwritten.push(written);
      if (groups.length > 0) options.onProgress?.(i + 1, groups.length);
      await yieldToPage();
    }
    await written;
    await writer.finish({ title: options.filename.replace(/\.pdf$/i, '') });
    return writer.pageCount;
  } catch (e) {
    // Nothing may still be drawing or writing once the caller drops what was written.
    await Promise.allSettled(drawings);
    await written.catch(() => {});
    throw e;
  } finally {
    workers?.close();
    removePdfLeftovers();
  }
}
