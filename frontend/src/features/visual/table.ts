// Tables: a pipe table when every cell is one block without spans and only the first row holds
// header cells, else HTML so nothing of the table is lost.
import { Table } from '@tiptap/extension-table';
import { DOMSerializer, type Node as PmNode } from '@tiptap/pm/model';
import type { SerializerState } from './mdState';
import { imageMarkdown } from './marks';

function cells(row: PmNode): PmNode[] {
  const out: PmNode[] = [];
  row.forEach((cell) => out.push(cell));
  return out;
}

function spans(cell: PmNode): boolean {
  return cell.attrs.colspan > 1 || cell.attrs.rowspan > 1;
}

// A pipe cell holds one line of inline text (or one image); anything else would be lost in it.
function pipeCell(cell: PmNode): boolean {
  const block = cell.firstChild;
  return !spans(cell) && cell.childCount === 1 && block !== null && (block.type.name === 'paragraph' || block.type.name === 'image');
}

export function isPipeTable(table: PmNode): boolean {
  const rows: PmNode[] = [];
  table.forEach((row) => rows.push(row));
  const [first, ...body] = rows;
  if (!first) return false;
  if (cells(first).some((c) => c.type.name !== 'tableHeader' || !pipeCell(c))) return false;
  return !body.some((row) => cells(row).some((c) => c.type.name === 'tableHeader' || !pipeCell(c)));
}

export function writePipeTable(state: SerializerState, table: PmNode): void {
  state.inTable = true;
  let index = 0;
  table.forEach((row) => {
    state.write('| ');
    cells(row).forEach((cell, j) => {
      if (j) state.write(' | ');
      // A cell holding only a wikilink or another atom has no text but is not empty.
      const block = cell.firstChild;
      if (block?.type.name === 'image') state.write(imageMarkdown(state, block));
      else if (block && block.content.size > 0) state.renderInline(block, false);
    });
    state.write(' |');
    state.ensureNewLine();
    if (index === 0) {
      state.write(`| ${Array.from({ length: row.childCount }, () => '---').join(' | ')} |`);
      state.ensureNewLine();
    }
    index++;
  });
  state.closeBlock(table);
  state.inTable = false;
}

/** The table as an HTML block, without the column sizing the editor view adds. */
export function tableHtml(table: PmNode): string {
  const doc = document.implementation.createHTMLDocument('');
  const dom = DOMSerializer.fromSchema(table.type.schema).serializeNode(table, { document: doc }) as HTMLElement;
  dom.querySelectorAll('colgroup').forEach((c) => c.remove());
  dom.removeAttribute('style');
  const inner = dom.innerHTML.trim();
  dom.innerHTML = inner ? `\n${inner}\n` : '\n';
  return dom.outerHTML;
}

export const MarkdownTable = Table.extend({
  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: PmNode) {
          if (isPipeTable(node)) {
            writePipeTable(state, node);
            return;
          }
          state.write(tableHtml(node));
          state.closeBlock(node);
        },
      },
    };
  },
});
