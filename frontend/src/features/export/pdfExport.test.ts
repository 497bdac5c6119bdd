import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { toBase64 } from '../../base/bridge/base64';
import { blockHeights, pageGroups, type PageGroup } from './pdfGroups';
import { DRAWINGS_IN_FLIGHT, GROUPS_IN_FLIGHT, outsideTheGroup, removePdfLeftovers, renderPdf, type PageEncoder, type PdfLibrary, type PdfWorker } from './renderPdf';
import { PdfStreamWriter, pdfNumber } from './pdfWriter';
import { SAVE_SLICE_BYTES, SLICES_IN_FLIGHT, openSliceSink, saveInSlices, sliceBytes, type SliceClient } from './saveInSlices';

/** A 12 x 6 pixel baseline JPEG. */
const TINY_JPEG = Uint8Array.from(Buffer.from(
  '/9j/4AAQSkZJRgABAQEAGAAYAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAAGAAwDASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwD0CiiigD//2Q==',
  'base64',
));

/** Runs a PDF tool on the bytes as a file; answers what it printed (both streams). */
function onPdfFile(pdf: Uint8Array, tool: string, args: string[] = []): string {
  const dir = mkdtempSync(join(tmpdir(), 'vellumly-pdf-test-'));
  try {
    const file = join(dir, 'out.pdf');
    writeFileSync(file, pdf);
    return execFileSync(tool, [...args, file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const pdfInfo = (pdf: Uint8Array) => onPdfFile(pdf, 'pdfinfo');
const qpdfCheck = (pdf: Uint8Array) => onPdfFile(pdf, 'qpdf', ['--check']);

const plain = (start: number, end: number): PageGroup => ({ start, end, clip: null });
const slice = (start: number, top: number, height: number): PageGroup => ({ start, end: start + 1, clip: { top, height } });

describe('page groups', () => {
  it.each<[string, number[], PageGroup[]]>([
    ['blocks of 3,000 pixels in all make one group', [1000, 1200, 800], [plain(0, 3)]],
    ['a 20,000-pixel block becomes three slices', [20000], [slice(0, 0, 7680), slice(0, 7680, 7680), slice(0, 15360, 4640)]],
    ['5,000 and 5,000 go one to a group', [5000, 5000], [plain(0, 1), plain(1, 2)]],
    ['1,000, 1,000, 7,000: cut back to whole pages, greedy end kept when nothing fits', [1000, 1000, 7000], [plain(0, 1), plain(1, 2), plain(2, 3)]],
    ['a block of exactly the limit is not sliced', [7680, 10], [plain(0, 1), plain(1, 2)]],
    ['a tall block between short ones is sliced on its own', [500, 9000, 500], [plain(0, 1), slice(1, 0, 7680), slice(1, 7680, 1320), plain(2, 3)]],
    ['the last group is never cut back', [3000, 3000], [plain(0, 2)]],
    ['an empty body has no groups', [], []],
  ])('%s', (_, heights, groups) => {
    expect(pageGroups(heights)).toEqual(groups);
  });

  it('counts the gap below a block with the block', () => {
    expect(blockHeights([0, 120, 400], 1000)).toEqual([120, 280, 600]);
  });
});

describe('base64 of the PDF bytes', () => {
  it.each<[string, Uint8Array, string]>([
    ['empty', new Uint8Array(), ''],
    ['"Man"', new Uint8Array([77, 97, 110]), 'TWFu'],
    ['padding', new Uint8Array([0xff, 0x00]), '/wA='],
  ])('%s', (_, bytes, b64) => expect(toBase64(bytes)).toBe(b64));

  it('matches the plain encoding across the 32 KiB slices', () => {
    const bytes = Uint8Array.from({ length: 100_000 }, (_, i) => (i * 7919) % 256);
    expect(toBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});

/**
 * A stand-in for the PDF library: records each rendered container's text, answers a raster of
 * twice the group's height (the blocks carry their height as data-h) and leaves its overlay
 * behind; the encoder answers a small real JPEG for every page.
 */
function fakeLibrary(failAtGroup = -1) {
  const rendered: string[] = [];
  const encoded: [number, number][] = [];
  const library: PdfLibrary = () => {
    let source: HTMLElement | null = null;
    let step: Promise<unknown> = Promise.resolve();
    const worker: PdfWorker = {
      set: () => worker,
      from: (el) => ((source = el), worker),
      toContainer: () => {
        step = step.then(() => {
          const overlay = document.body.appendChild(document.createElement('div'));
          overlay.className = 'html2pdf__overlay';
          overlay.appendChild(document.createElement('div')).className = 'html2pdf__container';
        });
        return worker;
      },
      toCanvas: () => {
        step = step.then(() => {
          if (rendered.length === failAtGroup) throw new Error('canvas too large');
          rendered.push(source!.querySelector('.markdown-body')!.textContent ?? '');
        });
        return worker;
      },
      get: () =>
        step.then(() => {
          const clip = source!.querySelector<HTMLElement>('[style*="overflow"]');
          const heights = [...source!.querySelectorAll<HTMLElement>('[data-h]')].map((b) => Number(b.dataset.h));
          const height = clip ? parseFloat(clip.style.height) : heights.reduce((a, b) => a + b, 0);
          return { width: 1440, height: 2 * height } as HTMLCanvasElement;
        }),
    };
    return worker;
  };
  const encodePage: PageEncoder = async (_canvas, top, height) => {
    encoded.push([top, height]);
    return TINY_JPEG;
  };
  return { rendered, encoded, library: async () => library, encodePage };
}

function bodyWithBlocks(heights: number[]): HTMLElement {
  const body = document.body.appendChild(document.createElement('div'));
  let top = 0;
  body.getBoundingClientRect = () => ({ top: 0, height: top }) as DOMRect;
  heights.forEach((h, i) => {
    const block = body.appendChild(document.createElement('p'));
    block.textContent = `b${i}`;
    block.dataset.h = String(h);
    const at = top;
    block.getBoundingClientRect = () => ({ top: at, height: h }) as DOMRect;
    top += h;
  });
  return body;
}

async function render(heights: number[], fake = fakeLibrary(), onProgress?: (done: number, total: number) => void) {
  const chunks: Uint8Array[] = [];
  const pages = await renderPdf({
    body: bodyWithBlocks(heights),
    css: 'p{}',
    filename: 'Plan.pdf',
    write: (c) => void chunks.push(c.slice()),
    library: fake.library,
    encodePage: fake.encodePage,
    onProgress,
  });
  return { pages, chunks, pdf: Buffer.concat(chunks), fake };
}

describe('rendering one group at a time', () => {
  afterEach(() => (document.body.innerHTML = ''));

  it('renders each group in turn, cuts its raster into letter pages, reports progress and leaves nothing behind', async () => {
    const progress: [number, number][] = [];
    const fake = fakeLibrary();
    // Groups of 5,000, 5,000 and slices of 7,680, 7,680 and 4,640 pixels: rasters of twice that,
    // cut into pages of 1,920 rows (1,440 wide at the inner page's 3:4).
    const { pages, pdf } = await render([5000, 5000, 20000], fake, (d, t) => progress.push([d, t]));
    expect(fake.rendered).toEqual(['b0', 'b1', 'b2', 'b2', 'b2']);
    expect(progress).toEqual([[1, 5], [2, 5], [3, 5], [4, 5], [5, 5]]);
    expect(pages).toBe(6 + 6 + 8 + 8 + 5);
    expect(fake.encoded.slice(0, 6)).toEqual([[0, 1920], [1920, 1920], [3840, 1920], [5760, 1920], [7680, 1920], [9600, 400]]);
    expect(pdfInfo(pdf)).toMatch(/^Pages:\s+33$/m);
    // A full page fills the inner area; the short last page of a group hangs from the top margin.
    const text = pdf.toString('latin1');
    expect(text).toContain('540 0 0 720 36 36 cm');
    expect(text).toContain('540 0 0 150 36 606 cm');
    expect(document.querySelectorAll('.html2pdf__overlay, .html2pdf__container, [aria-hidden="true"]')).toHaveLength(0);
  });

  it('an empty note still renders one group and gives one blank page', async () => {
    const progress: unknown[] = [];
    const { pages, pdf, fake } = await render([], fakeLibrary(), (...p) => progress.push(p));
    expect(fake.rendered).toEqual(['']);
    expect(progress).toEqual([]);
    expect(pages).toBe(1);
    expect(pdfInfo(pdf)).toMatch(/^Pages:\s+1$/m);
  });

  it('removes its host and the library leftovers when the library fails, with nothing still writing', async () => {
    const fake = fakeLibrary(1);
    const body = bodyWithBlocks([5000, 5000]);
    let writes = 0;
    await expect(renderPdf({ body, css: '', filename: 'a.pdf', write: () => void writes++, library: fake.library, encodePage: fake.encodePage })).rejects.toThrow('canvas too large');
    const settled = writes;
    await new Promise((r) => setTimeout(r, 0));
    expect(writes).toBe(settled);
    expect(document.body.children).toHaveLength(1);
    expect(removePdfLeftovers()).toBe(0);
  });

  it('a page the encoder cannot encode fails the export', async () => {
    const fake = fakeLibrary();
    fake.encodePage = async () => {
      throw new Error('The browser could not encode a PDF page as JPEG.');
    };
    await expect(render([3000, 3000, 3000], fake)).rejects.toThrow('could not encode');
    expect(removePdfLeftovers()).toBe(0);
  });

  it('keeps pages in order when later groups encode first, and draws at most a few groups ahead', async () => {
    // Each page's JPEG carries its first row and group in a comment segment, to find in the file.
    const tagged = (label: string) => {
      const text = Buffer.from(label, 'latin1');
      const segment = Buffer.concat([Buffer.from([0xff, 0xfe, 0, text.length + 2]), text]);
      return Uint8Array.from(Buffer.concat([TINY_JPEG.subarray(0, 2), segment, TINY_JPEG.subarray(2)]));
    };
    const fake = fakeLibrary();
    const held: { resolve: () => void; label: string }[] = [];
    let group = -1;
    let lastTop = Infinity;
    fake.encodePage = (_canvas, top) => {
      if (top <= lastTop) group++;
      lastTop = top;
      const label = `<g${group}t${top}>`;
      return new Promise((resolve) => held.push({ resolve: () => resolve(tagged(label)), label }));
    };
    // Six groups of 7,680 pixels, 8 pages each.
    const done = render(Array.from({ length: 6 }, () => 7680), fake);
    // Nothing encodes: the drawing stops once GROUPS_IN_FLIGHT groups wait for their pages, one
    // more is drawn and the drawings started ahead of it are done.
    await expect.poll(() => fake.rendered.length).toBe(GROUPS_IN_FLIGHT + DRAWINGS_IN_FLIGHT);
    for (let turn = 0; turn < 10; turn++) await new Promise((r) => setTimeout(r, 0));
    expect(fake.rendered).toHaveLength(GROUPS_IN_FLIGHT + DRAWINGS_IN_FLIGHT);
    // Release the newest pages first, each time everything is waiting.
    while (held.length > 0 || fake.rendered.length < 6) {
      for (const job of held.splice(0).reverse()) job.resolve();
      await new Promise((r) => setTimeout(r, 0));
    }
    const { pages, pdf } = await done;
    expect(pages).toBe(48);
    const order = [...pdf.toString('latin1').matchAll(/<g(\d+)t(\d+)>/g)].map((m) => [Number(m[1]), Number(m[2])]);
    expect(order).toEqual(Array.from({ length: 48 }, (_, i) => [Math.floor(i / 8), (i % 8) * 1920]));
    expect(pdfInfo(pdf)).toMatch(/^Pages:\s+48$/m);
    expect(qpdfCheck(pdf)).toMatch(/No syntax or stream encoding errors found/);
  });

  it('a note far past a thousand pages streams out in small pieces as a valid PDF', async () => {
    // 130 groups of one full 7,680-pixel block: 1,040 pages, past where one output string failed.
    const { pages, chunks, pdf } = await render(Array.from({ length: 130 }, () => 7680));
    expect(pages).toBe(1040);
    expect(Math.max(...chunks.map((c) => c.length))).toBeLessThan(64 << 10);
    expect(pdfInfo(pdf)).toMatch(/^Pages:\s+1040$/m);
    expect(qpdfCheck(pdf)).toMatch(/No syntax or stream encoding errors found/);
  });

  it('the rasteriser copies only the library overlay of the body and the head\'s meta, never the window, its stylesheets or the prepared note', () => {
    const app = document.body.appendChild(document.createElement('div'));
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'html2pdf__overlay';
    const inside = overlay.appendChild(document.createElement('p'));
    const meta = document.head.appendChild(Object.assign(document.createElement('meta'), { httpEquiv: 'content-type', content: 'text/html; charset=utf-8' }));
    const style = document.head.appendChild(document.createElement('style'));
    const link = (rel: string) => Object.assign(document.head.appendChild(document.createElement('link')), { rel });
    const links = ['stylesheet', 'modulepreload', 'icon', 'preload'].map(link);
    expect([app, overlay, inside, meta].map(outsideTheGroup)).toEqual([true, false, false, false]);
    // The group carries the export's stylesheet; the window's rules would change it with the theme.
    expect([style, ...links].map(outsideTheGroup)).toEqual([true, true, true, true, true]);
    for (const el of [app, overlay, meta, style, ...links]) el.remove();
  });

  it('counts the leftovers it removes, nested ones once', () => {
    for (let i = 0; i < 2; i++) {
      const overlay = document.body.appendChild(document.createElement('div'));
      overlay.className = 'html2pdf__overlay';
      overlay.appendChild(document.createElement('div')).className = 'html2pdf__container';
    }
    document.body.appendChild(document.createElement('div')).className = 'html2pdf__container';
    expect(removePdfLeftovers()).toBe(3);
    expect(document.body.children).toHaveLength(0);
  });
});

/** A stand-in for the back end's slice commands: keeps what each call carried; fails the append named. */
function sliceBackend(failAppend = -1) {
  const calls: string[] = [];
  const slices: Buffer[] = [];
  const client: SliceClient = {
    saveBinaryBegin: async (path) => (calls.push(`begin ${path}`), 'save-7'),
    saveBinaryAppend: async (id, b64) => {
      calls.push(`append ${id}`);
      if (slices.length === failAppend) throw new Error('No space left on device (os error 28)');
      slices.push(Buffer.from(b64, 'base64'));
      return null;
    },
    saveBinaryFinish: async (id) => (calls.push(`finish ${id}`), null),
    saveBinaryAbort: async (id) => (calls.push(`abort ${id}`), null),
  };
  return { calls, slices, client };
}

describe('saving the PDF in slices', () => {
  const bytes = Uint8Array.from({ length: 10_000 }, (_, i) => (i * 7919) % 256);

  it('writes a file larger than one slice as several calls whose bytes join up to the original', async () => {
    const backend = sliceBackend();
    await saveInSlices('/out/a.pdf', bytes, { slice: 4096, client: backend.client });
    expect(backend.calls).toEqual(['begin /out/a.pdf', 'append save-7', 'append save-7', 'append save-7', 'finish save-7']);
    expect(backend.slices.map((b) => b.length)).toEqual([4096, 4096, 1808]);
    expect(Buffer.concat(backend.slices).equals(Buffer.from(bytes))).toBe(true);
  });

  it('a failing slice stops the save, drops the temporary file and reports the slice\'s failure', async () => {
    const backend = sliceBackend(1);
    await expect(saveInSlices('/out/a.pdf', bytes, { slice: 4096, client: backend.client })).rejects.toThrow('No space left on device');
    // The slice after the failing one was already out when the failure came back.
    expect(backend.calls).toEqual(['begin /out/a.pdf', 'append save-7', 'append save-7', 'append save-7', 'abort save-7']);
    expect(backend.slices).toHaveLength(1);
  });

  it('fills the next slice while slices are with the back end, never has more than a few out at once and finishes only once the last is in', async () => {
    const backend = sliceBackend();
    const replies: (() => void)[] = [];
    let open = 0;
    let most = 0;
    const append = backend.client.saveBinaryAppend;
    backend.client.saveBinaryAppend = async (id, b64) => {
      most = Math.max(most, ++open);
      await new Promise<void>((resolve) => replies.push(resolve));
      open--;
      return append(id, b64);
    };
    const sink = await openSliceSink('/out/a.pdf', { slice: 2048, client: backend.client });
    // The first slice is sent and the next begun without waiting for its answer.
    await sink.write(bytes.subarray(0, 3000));
    expect(replies).toHaveLength(1);
    // Slices go out without answers until SLICES_IN_FLIGHT are out; the next waits.
    let wrote = false;
    const rest = sink.write(bytes.subarray(3000)).then(() => (wrote = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(replies).toHaveLength(SLICES_IN_FLIGHT);
    expect(wrote).toBe(false);
    let finished = false;
    const done = rest.then(() => sink.finish()).then(() => (finished = true));
    while (!finished) {
      replies.shift()?.();
      await new Promise((r) => setTimeout(r, 0));
    }
    await done;
    expect(most).toBe(SLICES_IN_FLIGHT);
    expect(backend.calls.at(-1)).toBe('finish save-7');
    expect(Buffer.concat(backend.slices).equals(Buffer.from(bytes))).toBe(true);
  });

  it('an empty file is begun and finished with no slice', async () => {
    const backend = sliceBackend();
    await saveInSlices('/out/a.pdf', new Uint8Array(), { slice: 4096, client: backend.client });
    expect(backend.calls).toEqual(['begin /out/a.pdf', 'finish save-7']);
  });

  it.each<[string, number, number]>([
    ['the door\'s usual 64 MiB', 64 << 20, SAVE_SLICE_BYTES],
    ['a door that takes 256 KiB', 256 << 10, 128 << 10],
    ['a door that does not say', Infinity, SAVE_SLICE_BYTES],
  ])('slices for %s stay well inside its limit', (_, limit, slice) => {
    expect(sliceBytes(limit)).toBe(slice);
    expect(Math.ceil(slice / 3) * 4 + 100).toBeLessThan(limit);
  });
});

describe('the PDF written page by page', () => {
  it.each<[number, string]>([
    [612, '612'],
    [0.5, '0.5'],
    [112.50004, '112.5'],
    [-0.00001, '0'],
    [1 / 3, '0.3333'],
  ])('writes %s as %s', (value, text) => expect(pdfNumber(value)).toBe(text));

  it('refuses a number a PDF cannot hold', () => {
    expect(() => pdfNumber(Number.NaN)).toThrow('Not a number a PDF can hold');
  });

  it('makes a file whose table points at every object, whose pages draw and whose title survives', async () => {
    const chunks: Uint8Array[] = [];
    const writer = new PdfStreamWriter((c) => void chunks.push(c.slice()), 612, 792);
    for (let i = 0; i < 3; i++) await writer.addJpegPage({ jpeg: TINY_JPEG, pixelWidth: 12, pixelHeight: 6, left: 36, top: 36, width: 540, height: 270 });
    await writer.finish({ title: 'Plän (draft) \\ notes' });
    const pdf = Buffer.concat(chunks);
    expect(writer.size).toBe(pdf.length);
    expect(qpdfCheck(pdf)).toMatch(/No syntax or stream encoding errors found/);
    const info = pdfInfo(pdf);
    expect(info).toMatch(/^Pages:\s+3$/m);
    expect(info).toMatch(/^Title:\s+Plän \(draft\) \\ notes$/m);
    expect(info).toMatch(/^Page size:\s+612 x 792 pts/m);
    // Each page holds its own picture as the JPEG it was given.
    const images = onPdfFile(pdf, 'pdfimages', ['-list']).split('\n').filter((l) => /\bimage\b/.test(l));
    expect(images.map((l) => l.trim().split(/\s+/).slice(0, 9).join(' '))).toEqual(['1 0 image 12 6 rgb 3 8 jpeg', '2 1 image 12 6 rgb 3 8 jpeg', '3 2 image 12 6 rgb 3 8 jpeg']);
  });

  it('cannot be finished twice or grow once finished', async () => {
    const writer = new PdfStreamWriter(() => {}, 612, 792);
    await writer.finish();
    expect(writer.pageCount).toBe(1);
    await expect(writer.finish()).rejects.toThrow('already finished');
    await expect(writer.addJpegPage({ jpeg: TINY_JPEG, pixelWidth: 12, pixelHeight: 6, left: 0, top: 0, width: 1, height: 1 })).rejects.toThrow('already finished');
  });
});

describe('a save fed in pieces', () => {
  it('sends full slices whatever the pieces and the rest at the end', async () => {
    const backend = sliceBackend();
    const sink = await openSliceSink('/out/a.pdf', { slice: 4096, client: backend.client });
    const pieces = [10, 5000, 3, 9000, 4096, 1].map((n, k) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + k) % 256));
    for (const piece of pieces) await sink.write(piece);
    await sink.finish();
    expect(backend.slices.map((b) => b.length)).toEqual([4096, 4096, 4096, 4096, 1726]);
    expect(Buffer.concat(backend.slices).equals(Buffer.concat(pieces))).toBe(true);
    expect(backend.calls.at(-1)).toBe('finish save-7');
    await expect(sink.write(new Uint8Array(1))).rejects.toThrow('already closed');
  });

  it('an aborted save drops its temporary file and sends nothing more', async () => {
    const backend = sliceBackend();
    const sink = await openSliceSink('/out/a.pdf', { slice: 4096, client: backend.client });
    await sink.write(new Uint8Array(100));
    await sink.abort();
    expect(backend.calls).toEqual(['begin /out/a.pdf', 'abort save-7']);
  });
});
