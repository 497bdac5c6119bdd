// A block the formatted view has no editable form for, kept exactly as written: shown the way it
// reads (HTML sanitised, a footnote as a footnote, display math as math) and written back byte
// for byte. Clicking it, or Enter while it is selected, opens its source for editing in place;
// only then can the block change.
import { Node } from '@tiptap/core';
import { NodeSelection } from '@tiptap/pm/state';
import type { Node as PmNode } from '@tiptap/pm/model';
import type { Marked } from 'marked';
import type { SerializerState } from './mdState';
import { FOOTNOTE, MATH, RAW_SOURCE_NODE } from './splice';
import { footnoteLabel, inlineAtomSpans, mathTex, texHtml } from './inlineAtoms';
import { createMarked, toHtml } from '../../base/markdown/markedConfig';
import { sanitizeHtml } from '../../base/markdown/sanitize';
import { escapeHtml } from '../../base/markdown';

export const RAW_SOURCE_TITLE = 'Kept exactly as written. Click or press Enter to edit its source.';
export const RAW_SOURCE_EDIT_LABEL = 'Block source';
/** Dispatched on a raw block's element to open its source (Enter on the selected block). */
export const RAW_SOURCE_OPEN_EVENT = 'rawsource:open';

export type RawKind = 'footnote' | 'math' | 'rendered' | 'source';

const DEFINITION = /^ {0,3}\[\^([^\]\s]+)\]:[ \t]?/;

export interface FootnoteDefinition {
  label: string;
  text: string;
}

/** The footnote definitions a block consists of; null when it is anything else. */
export function footnoteDefinitions(source: string): FootnoteDefinition[] | null {
  const lines = source.split(/\r?\n/);
  if (!DEFINITION.test(lines[0] ?? '')) return null;
  const out: FootnoteDefinition[] = [];
  for (const line of lines) {
    const m = DEFINITION.exec(line);
    if (m) out.push({ label: m[1] as string, text: line.slice(m[0].length) });
    else (out[out.length - 1] as FootnoteDefinition).text += `\n${line.replace(/^ {1,4}/, '')}`;
  }
  return out;
}

/** How a kept block is shown. */
export function rawKind(source: string): RawKind {
  if (footnoteDefinitions(source)) return 'footnote';
  const trimmed = source.trim();
  if ((trimmed.length >= 4 && trimmed.startsWith('$$') && trimmed.endsWith('$$')) || /^\\\[[\s\S]*\\\]$/.test(trimmed)) return 'math';
  // Markdown with HTML reads as the reading view shows it; math or footnotes it cannot show, so
  // a block with either stays as its source.
  if (!FOOTNOTE.test(source) && !MATH.test(source)) return 'rendered';
  return 'source';
}

let marked: Marked | null = null;

/** The block as the reading view would show it, sanitised. */
export function renderedHtml(source: string): string {
  marked ??= createMarked('reading');
  return sanitizeHtml(toHtml(marked, source));
}

/** Inline text with its footnote references and math shown as such, everything else as text. */
function inlinePreview(text: string): string {
  let out = '';
  let at = 0;
  for (const span of inlineAtomSpans(text)) {
    out += escapeHtml(text.slice(at, span.from));
    const source = text.slice(span.from, span.to);
    out +=
      span.kind === 'math'
        ? `<span class="math-inline">${texHtml(mathTex(source))}</span>`
        : `<sup class="footnote-ref">${escapeHtml(footnoteLabel(source))}</sup>`;
    at = span.to;
  }
  return out + escapeHtml(text.slice(at));
}

function footnoteText(text: string): string {
  if (FOOTNOTE.test(text) || MATH.test(text)) return inlinePreview(text);
  // One paragraph of text reads as its inline content.
  return renderedHtml(text).replace(/^\s*<p>([\s\S]*)<\/p>\s*$/, '$1');
}

function hasVisibleContent(el: HTMLElement): boolean {
  return (el.textContent ?? '').trim() !== '' || el.querySelector('img, svg, video, audio, picture, hr, table, iframe') !== null;
}

/** Fills `shown` with the block's reading form. */
export function showRawBlock(shown: HTMLElement, source: string): RawKind {
  const kind = rawKind(source);
  shown.replaceChildren();
  shown.className = `raw-shown raw-${kind}`;
  if (kind === 'footnote') {
    for (const def of footnoteDefinitions(source) ?? []) {
      const row = shown.appendChild(document.createElement('div'));
      row.className = 'footnote-def';
      row.setAttribute('data-label', def.label);
      const label = row.appendChild(document.createElement('span'));
      label.className = 'footnote-label';
      label.textContent = def.label;
      const text = row.appendChild(document.createElement('span'));
      text.className = 'footnote-text';
      text.innerHTML = footnoteText(def.text);
    }
    return kind;
  }
  if (kind === 'math') {
    const math = shown.appendChild(document.createElement('div'));
    math.className = 'math-display';
    math.innerHTML = texHtml(mathTex(source.trim()).trim());
    return kind;
  }
  if (kind === 'rendered') {
    const body = shown.appendChild(document.createElement('div'));
    body.className = 'raw-html';
    body.innerHTML = renderedHtml(source);
    if (hasVisibleContent(body)) return kind;
    // A comment, a closing tag or a definition reads as nothing: it is shown as a quiet note of its source.
    shown.replaceChildren();
    shown.className = 'raw-shown raw-quiet';
  }
  const pre = shown.appendChild(document.createElement('pre'));
  pre.textContent = source;
  return kind;
}

function lineCount(text: string): number {
  return text.split('\n').length;
}

export const RawSource = Node.create({
  name: RAW_SOURCE_NODE,
  group: 'block',
  atom: true,
  selectable: true,
  draggable: false,
  addAttributes() {
    return { source: { default: '', rendered: false } };
  },
  parseHTML() {
    return [
      {
        tag: 'div[data-raw-source]',
        getAttrs: (el: HTMLElement) => ({ source: el.getAttribute('data-source') ?? el.querySelector('pre')?.textContent ?? el.textContent ?? '' }),
      },
    ];
  },
  renderHTML({ node }) {
    const source = String(node.attrs.source ?? '');
    return ['div', { class: 'raw-source', 'data-raw-source': '', 'data-source': source, contenteditable: 'false', title: RAW_SOURCE_TITLE }, ['pre', {}, source]];
  },
  renderText({ node }) {
    return String(node.attrs.source ?? '');
  },
  addKeyboardShortcuts() {
    return {
      Enter: ({ editor }) => {
        const sel = editor.state.selection;
        if (!(sel instanceof NodeSelection) || sel.node.type.name !== RAW_SOURCE_NODE || !editor.isEditable) return false;
        editor.view.nodeDOM(sel.from)?.dispatchEvent(new CustomEvent(RAW_SOURCE_OPEN_EVENT));
        return true;
      },
    };
  },
  addNodeView() {
    return ({ node, getPos, editor }) => {
      let source = String(node.attrs.source ?? '');
      const dom = document.createElement('div');
      dom.className = 'raw-source';
      dom.setAttribute('data-raw-source', '');
      dom.setAttribute('contenteditable', 'false');
      let editing: HTMLTextAreaElement | null = null;

      const show = () => {
        dom.classList.remove('is-open');
        dom.title = RAW_SOURCE_TITLE;
        const shown = document.createElement('div');
        dom.replaceChildren(shown);
        dom.setAttribute('data-kind', showRawBlock(shown, source));
        editing = null;
      };

      const write = (text: string) => {
        const pos = typeof getPos === 'function' ? getPos() : undefined;
        if (pos === undefined || text === source) return;
        source = text;
        editor.view.dispatch(editor.state.tr.setNodeMarkup(pos, undefined, { source: text }));
      };

      const close = (refocus: boolean) => {
        const area = editing;
        if (!area) return;
        // Cleared first: taking the field out of the page may blur it, which closes again.
        editing = null;
        write(area.value);
        if (area.value.trim() === '') {
          // A block whose source was cleared is gone, not an empty block between two blank lines.
          const pos = typeof getPos === 'function' ? getPos() : undefined;
          const gone = pos === undefined ? null : editor.state.doc.nodeAt(pos);
          if (pos !== undefined && gone) editor.view.dispatch(editor.state.tr.delete(pos, pos + gone.nodeSize));
          if (refocus) editor.commands.focus();
          return;
        }
        show();
        if (refocus) {
          const pos = typeof getPos === 'function' ? getPos() : undefined;
          if (pos !== undefined) editor.chain().focus().setNodeSelection(pos).run();
        }
      };

      const open = () => {
        if (editing || !editor.isEditable) return;
        const area = document.createElement('textarea');
        area.className = 'raw-edit';
        area.spellcheck = false;
        area.setAttribute('aria-label', RAW_SOURCE_EDIT_LABEL);
        area.value = source;
        area.rows = lineCount(source);
        // Tall enough for the whole source, long lines wrapped included.
        const fit = () => {
          area.rows = lineCount(area.value);
          area.style.height = 'auto';
          if (area.scrollHeight > 0) area.style.height = `${area.scrollHeight}px`;
        };
        area.addEventListener('input', () => {
          fit();
          write(area.value);
        });
        area.addEventListener('keydown', (e) => {
          if (e.key === 'Escape') {
            // Closes this field only, not a panel or mode the window would close on Escape.
            e.preventDefault();
            e.stopPropagation();
            close(true);
          }
        });
        area.addEventListener('blur', () => close(false));
        dom.classList.add('is-open');
        dom.removeAttribute('title');
        dom.replaceChildren(area);
        editing = area;
        fit();
        area.focus();
      };

      dom.addEventListener('click', (e) => {
        if (editing) return;
        const target = e.target as Element | null;
        // A summary still opens and closes its details; nothing inside (a link) navigates.
        if (target?.closest('summary')) return;
        e.preventDefault();
        open();
      });
      dom.addEventListener(RAW_SOURCE_OPEN_EVENT, open);
      show();

      return {
        dom,
        update(next: PmNode) {
          if (next.type.name !== RAW_SOURCE_NODE) return false;
          const text = String(next.attrs.source ?? '');
          if (text === source) return true;
          source = text;
          // An undo or a reload while the source is open: the field follows the document.
          if (editing) editing.value = text;
          else show();
          return true;
        },
        stopEvent(event: Event) {
          return editing !== null && event.target === editing;
        },
        ignoreMutation() {
          return true;
        },
        selectNode() {
          dom.classList.add('ProseMirror-selectednode');
        },
        deselectNode() {
          dom.classList.remove('ProseMirror-selectednode');
        },
      };
    };
  },
  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: PmNode) {
          state.text(String(node.attrs.source ?? ''), false);
          state.closeBlock(node);
        },
        parse: {},
      },
    };
  },
});
