// A PDF written page by page as byte chunks. Each page's objects go out as soon as the page is
// added and only their offsets are kept, so a document of any length never exists as one string
// or one buffer in the page; the page tree, catalog and cross-reference table come last.

export type ChunkSink = (chunk: Uint8Array) => void | Promise<void>;

/** One page: a JPEG placed on the page, both measured in points from the top left corner. */
export interface JpegPage {
  jpeg: Uint8Array;
  /** The picture's size in pixels. */
  pixelWidth: number;
  pixelHeight: number;
  /** Where it goes on the page and how large it is drawn, in points. */
  left: number;
  top: number;
  width: number;
  height: number;
}

// Object numbers 1 and 2 are held back for the page tree and the catalog, which can only be
// written once every page is known but are what every page points at.
const PAGES_OBJECT = 1;
const CATALOG_OBJECT = 2;
const FIRST_FREE_OBJECT = 3;

const encoder = new TextEncoder();
const ascii = (text: string) => encoder.encode(text);

/** Numbers as PDF wants them: no exponent, at most four decimals, no trailing zeros. */
export function pdfNumber(value: number): string {
  if (!Number.isFinite(value)) throw new Error(`Not a number a PDF can hold: ${value}`);
  const fixed = value.toFixed(4).replace(/\.?0+$/, '');
  return fixed === '-0' ? '0' : fixed;
}

export class PdfStreamWriter {
  private offset = 0;
  private readonly offsets: number[] = [];
  private readonly pages: number[] = [];
  private nextObject = FIRST_FREE_OBJECT;
  private started = false;
  private finished = false;

  constructor(
    private readonly sink: ChunkSink,
    private readonly pageWidth: number,
    private readonly pageHeight: number,
  ) {}

  get pageCount(): number {
    return this.pages.length;
  }

  /** Bytes written so far. */
  get size(): number {
    return this.offset;
  }

  async addJpegPage(page: JpegPage): Promise<void> {
    if (this.finished) throw new Error('The PDF is already finished.');
    const image = this.nextObject++;
    const content = this.nextObject++;
    const pageObject = this.nextObject++;
    await this.start();
    await this.object(
      image,
      `<< /Type /XObject /Subtype /Image /Width ${page.pixelWidth} /Height ${page.pixelHeight} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${page.jpeg.length} >>\nstream\n`,
      page.jpeg,
      '\nendstream',
    );
    // The page's origin is its bottom left corner.
    const bottom = this.pageHeight - page.top - page.height;
    const draw = ascii(`q\n${pdfNumber(page.width)} 0 0 ${pdfNumber(page.height)} ${pdfNumber(page.left)} ${pdfNumber(bottom)} cm\n/Im0 Do\nQ\n`);
    await this.object(content, `<< /Length ${draw.length} >>\nstream\n`, draw, '\nendstream');
    await this.pageObject(pageObject, `/Resources << /ProcSet [/PDF /ImageC] /XObject << /Im0 ${image} 0 R >> >> /Contents ${content} 0 R`);
  }

  /** Ends the document: a blank page if none was added, then the page tree, catalog and table. */
  async finish(info: { title?: string; created?: Date } = {}): Promise<void> {
    if (this.finished) throw new Error('The PDF is already finished.');
    await this.start();
    if (this.pages.length === 0) await this.pageObject(this.nextObject++, '/Resources << >>');
    this.finished = true;
    await this.object(PAGES_OBJECT, `<< /Type /Pages /Count ${this.pages.length} /Kids [${this.pages.map((n) => `${n} 0 R`).join(' ')}] >>`);
    await this.object(CATALOG_OBJECT, `<< /Type /Catalog /Pages ${PAGES_OBJECT} 0 R >>`);
    const infoObject = this.nextObject++;
    const created = info.created ?? new Date();
    await this.object(infoObject, `<< /Producer (Vellumly) /CreationDate (${pdfDate(created)})${info.title ? ` /Title ${pdfText(info.title)}` : ''} >>`);

    const table = this.offset;
    const rows = [`xref\n0 ${this.nextObject}\n0000000000 65535 f \n`];
    for (let n = 1; n < this.nextObject; n++) {
      const at = this.offsets[n];
      if (at === undefined) throw new Error(`PDF object ${n} was never written.`);
      rows.push(`${String(at).padStart(10, '0')} 00000 n \n`);
    }
    rows.push(`trailer\n<< /Size ${this.nextObject} /Root ${CATALOG_OBJECT} 0 R /Info ${infoObject} 0 R >>\nstartxref\n${table}\n%%EOF\n`);
    await this.emit(ascii(rows.join('')));
  }

  private async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    // The comment of bytes above 127 tells tools that the file holds binary data.
    await this.emit(new Uint8Array([...ascii('%PDF-1.4\n%'), 0xe2, 0xe3, 0xcf, 0xd3, 0x0a]));
  }

  private async pageObject(n: number, resources: string): Promise<void> {
    this.pages.push(n);
    await this.object(n, `<< /Type /Page /Parent ${PAGES_OBJECT} 0 R /MediaBox [0 0 ${pdfNumber(this.pageWidth)} ${pdfNumber(this.pageHeight)}] ${resources} >>`);
  }

  private async object(n: number, head: string, body?: Uint8Array, tail = ''): Promise<void> {
    this.offsets[n] = this.offset;
    await this.emit(ascii(`${n} 0 obj\n${head}`));
    if (body) await this.emit(body);
    await this.emit(ascii(`${tail}\nendobj\n`));
  }

  private async emit(chunk: Uint8Array): Promise<void> {
    this.offset += chunk.length;
    await this.sink(chunk);
  }
}

function pdfDate(d: Date): string {
  const two = (v: number) => String(v).padStart(2, '0');
  return `D:${d.getUTCFullYear()}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}${two(d.getUTCHours())}${two(d.getUTCMinutes())}${two(d.getUTCSeconds())}Z`;
}

/** A text string: UTF-16 with its byte-order mark, written in hex so no character needs escaping. */
function pdfText(text: string): string {
  let hex = 'FEFF';
  for (let i = 0; i < text.length; i++) hex += text.charCodeAt(i).toString(16).padStart(4, '0').toUpperCase();
  return `<${hex}>`;
}
