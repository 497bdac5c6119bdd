// The inline marks Markdown has no syntax for (saved as small HTML tags), the hard break as
// Markdown writes it, and the block image with its own view.
import { Mark, Node, markInputRule, markPasteRule, mergeAttributes } from '@tiptap/core';
import { HardBreak as BaseHardBreak } from '@tiptap/extension-hard-break';
import { Text } from '@tiptap/extension-text';
import { CodeBlock as BaseCodeBlock } from '@tiptap/extension-code-block';
import type { Mark as PmMark, Node as PmNode } from '@tiptap/pm/model';
import { escapeHtml } from '../../base/markdown';
import { installOnce, usePluginsOnce, type MarkdownIt, type SerializerState } from './mdState';
import { displayImageSrc } from './imageSrc';
import { installBreakForms } from './sourceForms';

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    visualMarks: {
      toggleHighlight: (attrs?: { color?: string | null }) => ReturnType;
      setHighlight: (attrs?: { color?: string | null }) => ReturnType;
      unsetHighlight: () => ReturnType;
      toggleSuperscript: () => ReturnType;
      toggleSubscript: () => ReturnType;
      setColor: (color: string) => ReturnType;
      unsetColor: () => ReturnType;
      setImage: (attrs: { src: string; alt?: string | null; title?: string | null }) => ReturnType;
    };
  }
}

// Colours come from note text and end up in a style attribute: only plain colour values pass, so a
// note cannot smuggle other CSS (an url() fetch, a position overlay) into the page.
const SAFE_COLOUR = /^(#[0-9a-fA-F]{3,8}|[a-zA-Z]+|(rgb|rgba|hsl|hsla|var)\([-\w\s,.%/]*\))$/;

export function safeColour(value: string | null | undefined): string | null {
  const v = (value ?? '').trim();
  return v !== '' && SAFE_COLOUR.test(v) ? v : null;
}

/** One property of an inline style attribute as written (the DOM would normalise the value). */
export function styleProperty(style: string | null, name: string): string | null {
  if (!style) return null;
  for (const part of style.split(';')) {
    const colon = part.indexOf(':');
    if (colon < 0) continue;
    if (part.slice(0, colon).trim().toLowerCase() === name) return part.slice(colon + 1).trim();
  }
  return null;
}

// Written by hand rather than through the DOM, which may rewrite a style value (hex to rgb).
export function highlightOpenTag(color: string | null): string {
  if (!color) return '<mark>';
  const c = escapeHtml(color);
  return `<mark data-color="${c}" style="background-color: ${c}; color: inherit">`;
}

export const HIGHLIGHT_INPUT = /(?:^|\s)(==(?!\s+==)((?:[^=]+))==(?!\s+==))$/;
export const HIGHLIGHT_PASTE = /(?:^|\s)(==(?!\s+==)((?:[^=]+))==(?!\s+==))/g;

export const Highlight = Mark.create({
  name: 'highlight',
  addAttributes() {
    return {
      color: {
        default: null,
        parseHTML: (el) =>
          safeColour(el.getAttribute('data-color') ?? styleProperty(el.getAttribute('style'), 'background-color')),
        renderHTML: (attrs) =>
          attrs.color
            ? { 'data-color': attrs.color, style: `background-color: ${attrs.color}; color: inherit` }
            : {},
      },
    };
  },
  parseHTML() {
    return [{ tag: 'mark' }];
  },
  addStorage() {
    return {
      markdown: {
        serialize: {
          open: (_state: unknown, mark: PmMark) => highlightOpenTag(mark.attrs.color),
          close: '</mark>',
        },
      },
    };
  },
  renderHTML({ HTMLAttributes }) {
    return ['mark', mergeAttributes(HTMLAttributes), 0];
  },
  addCommands() {
    return {
      setHighlight: (attrs) => ({ commands }) => commands.setMark(this.name, attrs),
      toggleHighlight: (attrs) => ({ commands }) => commands.toggleMark(this.name, attrs),
      unsetHighlight: () => ({ commands }) => commands.unsetMark(this.name),
    };
  },
  addKeyboardShortcuts() {
    return { 'Mod-Shift-h': () => this.editor.commands.toggleHighlight() };
  },
  addInputRules() {
    return [markInputRule({ find: HIGHLIGHT_INPUT, type: this.type })];
  },
  addPasteRules() {
    return [markPasteRule({ find: HIGHLIGHT_PASTE, type: this.type })];
  },
});

export const Superscript = Mark.create({
  name: 'superscript',
  excludes: 'subscript',
  parseHTML() {
    return [{ tag: 'sup' }];
  },
  renderHTML() {
    return ['sup', 0];
  },
  addCommands() {
    return { toggleSuperscript: () => ({ commands }) => commands.toggleMark(this.name) };
  },
  addKeyboardShortcuts() {
    return { 'Mod-.': () => this.editor.commands.toggleSuperscript() };
  },
});

export const Subscript = Mark.create({
  name: 'subscript',
  excludes: 'superscript',
  parseHTML() {
    return [{ tag: 'sub' }];
  },
  renderHTML() {
    return ['sub', 0];
  },
  addCommands() {
    return { toggleSubscript: () => ({ commands }) => commands.toggleMark(this.name) };
  },
  addKeyboardShortcuts() {
    return { 'Mod-,': () => this.editor.commands.toggleSubscript() };
  },
});

/** Text colour through a span style, the only use of text style here. */
export const TextColor = Mark.create({
  name: 'textStyle',
  addAttributes() {
    return {
      color: {
        default: null,
        parseHTML: (el) => safeColour(styleProperty(el.getAttribute('style'), 'color')),
        renderHTML: (attrs) => (attrs.color ? { style: `color: ${attrs.color}` } : {}),
      },
    };
  },
  addStorage() {
    return {
      markdown: {
        serialize: {
          open: (_state: unknown, mark: PmMark) => (mark.attrs.color ? `<span style="color: ${escapeHtml(mark.attrs.color)}">` : '<span>'),
          close: '</span>',
        },
      },
    };
  },
  parseHTML() {
    return [{ tag: 'span', getAttrs: (el) => (safeColour(styleProperty(el.getAttribute('style'), 'color')) ? null : false) }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['span', mergeAttributes(HTMLAttributes), 0];
  },
  addCommands() {
    return {
      setColor: (color) => ({ commands }) => {
        const safe = safeColour(color);
        return safe ? commands.setMark(this.name, { color: safe }) : false;
      },
      unsetColor: () => ({ commands }) => commands.unsetMark(this.name),
    };
  },
});

function escapeAngles(text: string): string {
  return text.replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function writeText(state: SerializerState & { options: { escapeExtraCharacters?: RegExp } }, node: PmNode): void {
  // A bare "|" in a cell would split the cell when the table is read again.
  const previous = state.options.escapeExtraCharacters;
  if (state.inTable) state.options.escapeExtraCharacters = /\|/g;
  state.text(escapeAngles(node.text ?? ''));
  state.options.escapeExtraCharacters = previous;
}

export const MarkdownText = Text.extend({
  addStorage() {
    return { markdown: { serialize: writeText } };
  },
});

/** Two spaces and a line break, "<br>" in a table cell, nothing when only breaks follow. */
export function writeHardBreak(state: SerializerState, node: PmNode, parent: PmNode, index: number): void {
  for (let i = index + 1; i < parent.childCount; i++) {
    if (parent.child(i).type !== node.type) {
      // A plain line end in the source stays one, so an edited paragraph keeps its other lines;
      // a break keeps the form it was written in.
      const form = typeof node.attrs.form === 'string' && node.attrs.form !== '' ? node.attrs.form : null;
      if (state.inTable) state.write(form !== null && !form.includes('\n') ? form : '<br>');
      else state.write(form ?? (node.attrs.soft ? '\n' : '  \n'));
      return;
    }
  }
}

export const HardBreak = BaseHardBreak.extend({
  addAttributes() {
    return {
      soft: {
        default: false,
        parseHTML: (el: HTMLElement) => el.hasAttribute('data-soft'),
        renderHTML: (attrs: Record<string, unknown>) => (attrs.soft ? { 'data-soft': 'true' } : {}),
      },
      form: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-form'),
        renderHTML: (attrs: Record<string, unknown>) => (attrs.form ? { 'data-form': attrs.form } : {}),
      },
    };
  },
  addStorage() {
    return {
      markdown: {
        serialize: writeHardBreak,
        parse: {
          setup(md: MarkdownIt) {
            usePluginsOnce(md);
            installOnce(md, 'soft-break', () => {
              md.renderer.rules.softbreak = (tokens, idx, options) =>
                options.breaks && !tokens[idx]?.meta?.afterBreakTag ? '<br data-soft="true">\n' : '\n';
            });
            installBreakForms(md);
          },
        },
      },
    };
  },
});

export function imageMarkdown(state: SerializerState, node: PmNode): string {
  const src = String(node.attrs.src ?? '').replace(/[()]/g, '\\$&');
  const title = node.attrs.title ? ` "${String(node.attrs.title).replace(/"/g, '\\"')}"` : '';
  return `![${state.esc(String(node.attrs.alt ?? ''))}](${src}${title})`;
}

/** A fence longer than any backtick run inside, so a block holding "```" lines reads back whole. */
export function codeFence(text: string): string {
  let longest = 0;
  for (const run of text.match(/`{3,}/g) ?? []) longest = Math.max(longest, run.length);
  return '`'.repeat(Math.max(3, longest + 1));
}

export const CodeBlock = BaseCodeBlock.extend({
  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: PmNode) {
          const fence = codeFence(node.textContent);
          state.write(`${fence}${node.attrs.language ?? ''}\n`);
          state.text(node.textContent, false);
          state.ensureNewLine();
          state.write(fence);
          state.closeBlock(node);
        },
        parse: {
          updateDOM(element: HTMLElement) {
            element.innerHTML = element.innerHTML.replace(/\n<\/code><\/pre>/g, '</code></pre>');
          },
        },
      },
    };
  },
});

export interface ImageOptions {
  /** The open note's path, for images given relative to it. */
  notePath: () => string | null;
}

export const Image = Node.create<ImageOptions>({
  name: 'image',
  group: 'block',
  draggable: true,
  addOptions() {
    return { notePath: () => null };
  },
  addAttributes() {
    return {
      src: { default: null },
      alt: { default: null },
      title: { default: null },
    };
  },
  parseHTML() {
    return [{ tag: 'img[src]' }];
  },
  renderHTML({ HTMLAttributes }) {
    return ['img', mergeAttributes(HTMLAttributes)];
  },
  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: PmNode) {
          state.write(imageMarkdown(state, node));
          state.closeBlock(node);
        },
      },
    };
  },
  addCommands() {
    return {
      setImage: (attrs) => ({ commands }) => commands.insertContent({ type: this.name, attrs }),
    };
  },
  addNodeView() {
    const notePath = this.options.notePath;
    return ({ node: initial }) => {
      let node = initial;
      const img = document.createElement('img');
      const paint = () => {
        img.src = displayImageSrc(String(node.attrs.src ?? ''), notePath());
        if (node.attrs.alt) img.alt = node.attrs.alt;
        else img.removeAttribute('alt');
        if (node.attrs.title) img.title = node.attrs.title;
        else img.removeAttribute('title');
      };
      paint();
      return {
        dom: img,
        update(next: PmNode) {
          if (next.type !== node.type) return false;
          node = next;
          paint();
          return true;
        },
      };
    };
  },
});
