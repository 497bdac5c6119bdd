// Small PDFs made for the tests: letter pages of Helvetica text lines, an optional outline whose
// entries point at pages, and optional web links over a line.

export interface FixturePage {
  lines: string[];
  /** A link over the line of this index to the address. */
  link?: { line: number; url: string };
}

const escape = (s: string) => s.replace(/[\\()]/g, (c) => `\\${c}`);

export function makePdf(pages: FixturePage[], outline: { title: string; page: number }[] = []): Buffer {
  const objects: string[] = [];
  const add = (body: string) => objects.push(body) as number; // object number = index + 1
  const catalog = add('');
  const pagesObj = add('');
  const font = add('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>');
  const pageIds: number[] = [];
  for (const page of pages) {
    const ops = ['BT', '/F1 14 Tf', '72 720 Td', ...page.lines.flatMap((line, i) => [...(i ? ['0 -24 Td'] : []), `(${escape(line)}) Tj`]), 'ET'].join('\n');
    const contents = add(`<< /Length ${Buffer.byteLength(ops, 'latin1')} >>\nstream\n${ops}\nendstream`);
    let annots = '';
    if (page.link) {
      const top = 720 - page.link.line * 24;
      const link = add(`<< /Type /Annot /Subtype /Link /Rect [70 ${top - 6} 420 ${top + 16}] /Border [0 0 0] /A << /S /URI /URI (${escape(page.link.url)}) >> >>`);
      annots = ` /Annots [${link} 0 R]`;
    }
    pageIds.push(add(`<< /Type /Page /Parent ${pagesObj} 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${contents} 0 R${annots} >>`));
  }
  objects[pagesObj - 1] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(' ')}] /Count ${pageIds.length} >>`;
  let outlineRef = '';
  if (outline.length) {
    const root = add('');
    const items = outline.map(() => add(''));
    outline.forEach((o, i) => {
      const links = [i > 0 ? `/Prev ${items[i - 1]} 0 R` : '', i + 1 < items.length ? `/Next ${items[i + 1]} 0 R` : ''].join(' ');
      objects[items[i]! - 1] = `<< /Title (${escape(o.title)}) /Parent ${root} 0 R ${links} /Dest [${pageIds[o.page - 1]} 0 R /Fit] >>`;
    });
    objects[root - 1] = `<< /Type /Outlines /First ${items[0]} 0 R /Last ${items[items.length - 1]} 0 R /Count ${items.length} >>`;
    outlineRef = ` /Outlines ${root} 0 R /PageMode /UseOutlines`;
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pagesObj} 0 R${outlineRef} >>`;

  let out = '%PDF-1.4\n';
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(out, 'latin1'));
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out, 'latin1');
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root ${catalog} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}
