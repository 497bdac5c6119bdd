import { afterEach, describe, expect, it } from 'vitest';
import { blockHeights, pageGroups, toBase64, type PageGroup } from './pdfGroups';
import { outsideTheGroup, removePdfLeftovers, renderPdf, type PdfLibrary, type PdfWorker } from './renderPdf';
import { SAVE_SLICE_BYTES, saveInSlices, sliceBytes, type SliceClient } from './saveInSlices';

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

/** A stand-in for the PDF library that records each rendered container and leaves its overlay behind. */
function fakeLibrary(failAtGroup = -1) {
  const rendered: string[] = [];
  let pages = 0;
  const make = (step: Promise<unknown>, source: { el: HTMLElement | null }): PdfWorker => {
    const worker: PdfWorker = {
      set: () => make(step, source),
      from: (el) => make(step, { el }),
      toContainer: () =>
        make(
          step.then(() => {
            const overlay = document.body.appendChild(document.createElement('div'));
            overlay.className = 'html2pdf__overlay';
            overlay.appendChild(document.createElement('div')).className = 'html2pdf__container';
          }),
          source,
        ),
      toCanvas: () =>
        make(
          step.then(() => {
            if (rendered.length === failAtGroup) throw new Error('canvas too large');
            rendered.push(source.el!.querySelector('.markdown-body')!.textContent ?? '');
          }),
          source,
        ),
      toPdf: () => make(step, source),
      get: () => make(step.then(() => ({ addPage: () => pages++ })), source),
      then: (ok, bad) => make(step.then(ok as (v: unknown) => unknown, bad), source),
      outputPdf: () => step.then(() => new TextEncoder().encode(`%PDF pages+${pages}`).buffer as ArrayBuffer),
    };
    return worker;
  };
  const library: PdfLibrary = () => make(Promise.resolve(), { el: null });
  return { rendered, library: async () => library };
}

function bodyWithBlocks(heights: number[]): HTMLElement {
  const body = document.body.appendChild(document.createElement('div'));
  let top = 0;
  body.getBoundingClientRect = () => ({ top: 0, height: top }) as DOMRect;
  heights.forEach((h, i) => {
    const block = body.appendChild(document.createElement('p'));
    block.textContent = `b${i}`;
    const at = top;
    block.getBoundingClientRect = () => ({ top: at, height: h }) as DOMRect;
    top += h;
  });
  return body;
}

describe('rendering one group at a time', () => {
  afterEach(() => (document.body.innerHTML = ''));

  it('renders each group in turn, adds a page before every group but the first and reports progress', async () => {
    const fake = fakeLibrary();
    const body = bodyWithBlocks([5000, 5000, 20000]);
    const progress: [number, number][] = [];
    const bytes = await renderPdf({ body, css: 'p{}', filename: 'a.pdf', library: fake.library, onProgress: (d, t) => progress.push([d, t]) });
    expect(fake.rendered).toEqual(['b0', 'b1', 'b2', 'b2', 'b2']);
    expect(new TextDecoder().decode(bytes)).toBe('%PDF pages+4');
    expect(progress).toEqual([[1, 5], [2, 5], [3, 5], [4, 5], [5, 5]]);
    expect(document.querySelectorAll('.html2pdf__overlay, .html2pdf__container, [aria-hidden="true"]')).toHaveLength(0);
  });

  it('an empty note still renders one (blank) group', async () => {
    const fake = fakeLibrary();
    const progress: unknown[] = [];
    await renderPdf({ body: bodyWithBlocks([]), css: '', filename: 'a.pdf', library: fake.library, onProgress: (...p) => progress.push(p) });
    expect(fake.rendered).toEqual(['']);
    expect(progress).toEqual([]);
  });

  it('removes its host and the library leftovers when the library fails', async () => {
    const fake = fakeLibrary(1);
    const body = bodyWithBlocks([5000, 5000]);
    await expect(renderPdf({ body, css: '', filename: 'a.pdf', library: fake.library })).rejects.toThrow('canvas too large');
    expect(document.body.children).toHaveLength(1);
    expect(removePdfLeftovers()).toBe(0);
  });

  it('the rasteriser copies only the library overlay of the body, never the window or the prepared note', () => {
    const app = document.body.appendChild(document.createElement('div'));
    const overlay = document.body.appendChild(document.createElement('div'));
    overlay.className = 'html2pdf__overlay';
    const inside = overlay.appendChild(document.createElement('p'));
    const style = document.head.appendChild(document.createElement('style'));
    expect([app, overlay, inside, style].map(outsideTheGroup)).toEqual([true, false, false, false]);
    style.remove();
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
    expect(backend.calls).toEqual(['begin /out/a.pdf', 'append save-7', 'append save-7', 'abort save-7']);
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
