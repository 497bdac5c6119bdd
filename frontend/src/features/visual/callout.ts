// Callouts as real nodes: a title line and any blocks below it. They come in from the quote form
// "> [!type]± title" through a markdown-it rule and go back out in the same form, with the type
// written canonically.
import { Extension, Node, type CommandProps } from '@tiptap/core';
import { Fragment, type Node as PmNode, type ResolvedPos } from '@tiptap/pm/model';
import { TextSelection } from '@tiptap/pm/state';
import { canonicalCalloutType, parseCalloutMarker } from '../../base/markdown';
import { installOnce, type MarkdownIt, type SerializerState, type StateCore, type Token } from './mdState';

export type CalloutFoldMark = '+' | '-' | null;

export const FOLD_TOGGLE_LABEL = 'Collapse or expand callout';
export const NEW_CALLOUT_TITLE = 'Title';
export const NEW_CALLOUT_BODY = 'body';

interface CalloutMeta {
  type: string;
  fold: CalloutFoldMark;
  title: string;
}

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    callout: {
      setCallout: (type: string) => ReturnType;
      setCalloutType: (type: string) => ReturnType;
      unsetCallout: () => ReturnType;
      toggleCalloutFold: (position?: number) => ReturnType;
    };
  }
}

function foldMark(fold: 'open' | 'closed' | null): CalloutFoldMark {
  return fold === 'open' ? '+' : fold === 'closed' ? '-' : null;
}

function readFold(value: string | null): CalloutFoldMark {
  return value === '+' || value === '-' ? value : null;
}

/** Index of the blockquote_close that matches the opening at `open`; -1 when there is none. */
function matchingClose(tokens: Token[], open: number): number {
  let depth = 0;
  for (let j = open + 1; j < tokens.length; j++) {
    const type = tokens[j]?.type;
    if (type === 'blockquote_open') depth++;
    else if (type === 'blockquote_close') {
      if (depth === 0) return j;
      depth--;
    }
  }
  return -1;
}

function calloutCoreRule(state: StateCore): void {
  const tokens = state.tokens;
  for (let i = 0; i < tokens.length; i++) {
    const open = tokens[i];
    const inline = tokens[i + 2];
    if (open?.type !== 'blockquote_open' || tokens[i + 1]?.type !== 'paragraph_open' || inline?.type !== 'inline') continue;
    const nl = inline.content.indexOf('\n');
    const marker = parseCalloutMarker(nl < 0 ? inline.content : inline.content.slice(0, nl));
    if (!marker) continue;
    const close = matchingClose(tokens, i);
    if (close < 0) continue;
    const meta: CalloutMeta = { type: marker.type, fold: foldMark(marker.fold), title: marker.writtenTitle };
    open.meta = { callout: meta };
    (tokens[close] as Token).meta = { calloutClose: true };
    if (nl < 0) tokens.splice(i + 1, 3);
    else inline.content = inline.content.slice(nl + 1);
  }
}

export function installCalloutRule(md: MarkdownIt): void {
  installOnce(md, 'vellumly_callout', () => {
    md.core.ruler.before('inline', 'vellumly_callout', calloutCoreRule);
    const open = md.renderer.rules.blockquote_open;
    const close = md.renderer.rules.blockquote_close;
    md.renderer.rules.blockquote_open = (tokens, idx, options, env, self) => {
      const meta = (tokens[idx]?.meta as { callout?: CalloutMeta } | null)?.callout;
      if (!meta) return open ? open(tokens, idx, options, env, self) : self.renderToken(tokens, idx, options);
      const fold = meta.fold ? ` data-callout-fold="${meta.fold}"` : '';
      const title = md.renderInline(meta.title, env);
      return `<div class="callout" data-callout="${meta.type}"${fold}><div class="callout-title">${title}</div><div class="callout-content">`;
    };
    md.renderer.rules.blockquote_close = (tokens, idx, options, env, self) => {
      if ((tokens[idx]?.meta as { calloutClose?: boolean } | null)?.calloutClose) return '</div></div>';
      return close ? close(tokens, idx, options, env, self) : self.renderToken(tokens, idx, options);
    };
  });
}

/** The marker line's text: "[!type]", the fold sign, and a space before a title. */
export function calloutMarkerLine(type: string, fold: CalloutFoldMark): string {
  return `[!${type}]${fold ?? ''}`;
}

/** Depth of the innermost callout around a position; 0 when there is none. */
function calloutDepth($pos: ResolvedPos): number {
  for (let d = $pos.depth; d > 0; d--) if ($pos.node(d).type.name === 'callout') return d;
  return 0;
}

export const CalloutTitle = Node.create({
  name: 'calloutTitle',
  content: 'inline*',
  defining: true,
  selectable: false,
  parseHTML() {
    return [{ tag: 'div.callout-title' }];
  },
  renderHTML() {
    return ['div', { class: 'callout-title' }, 0];
  },
  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: PmNode) {
          state.renderInline(node, false);
          state.closeBlock(node);
        },
      },
    };
  },
});

export const Callout = Node.create({
  name: 'callout',
  group: 'block',
  content: 'calloutTitle block*',
  defining: true,

  addAttributes() {
    return {
      type: {
        default: 'note',
        parseHTML: (el) => canonicalCalloutType(el.getAttribute('data-callout') ?? 'note'),
        renderHTML: (attrs) => ({ 'data-callout': attrs.type }),
      },
      fold: {
        default: null,
        parseHTML: (el) => readFold(el.getAttribute('data-callout-fold')),
        renderHTML: (attrs) => (attrs.fold ? { 'data-callout-fold': attrs.fold } : {}),
      },
    };
  },

  parseHTML() {
    return [{ tag: 'div.callout' }];
  },

  renderHTML({ HTMLAttributes }) {
    return ['div', { ...HTMLAttributes, class: 'callout' }, 0];
  },

  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: PmNode) {
          state.wrapBlock('> ', null, node, () => {
            state.write(calloutMarkerLine(node.attrs.type, node.attrs.fold));
            const title = node.firstChild;
            if (title && title.textContent.trim() !== '') {
              state.write(' ');
              state.renderInline(title, false);
            }
            if (node.childCount > 1) {
              state.write('\n');
              for (let i = 1; i < node.childCount; i++) state.render(node.child(i), node, i);
            }
          });
        },
        parse: {
          setup(md: MarkdownIt) {
            installCalloutRule(md);
          },
        },
      },
    };
  },

  addCommands() {
    return {
      setCallout:
        (type: string) =>
        ({ state, tr, dispatch }: CommandProps) => {
          const schema = state.schema;
          const kind = canonicalCalloutType(type);
          const { $from, $to, empty } = state.selection;
          const titleType = schema.nodes.calloutTitle;
          const paragraph = schema.nodes.paragraph;
          if (!titleType || !paragraph) return false;
          if (empty) {
            const node = this.type.create({ type: kind }, [
              titleType.create(null, schema.text(NEW_CALLOUT_TITLE)),
              paragraph.create(null, schema.text(NEW_CALLOUT_BODY)),
            ]);
            if (dispatch) tr.replaceSelectionWith(node).scrollIntoView();
            return true;
          }
          const range = $from.blockRange($to, (n) => /\bblock\b/.test(n.type.spec.content ?? ''));
          if (!range) return false;
          const blocks = state.doc.slice(range.start, range.end).content;
          const node = this.type.create({ type: kind }, Fragment.from(titleType.create()).append(blocks));
          if (dispatch) {
            tr.replaceWith(range.start, range.end, node);
            tr.setSelection(TextSelection.create(tr.doc, range.start + 2)).scrollIntoView();
          }
          return true;
        },
      setCalloutType:
        (type: string) =>
        ({ state, tr, dispatch }: CommandProps) => {
          const $from = state.selection.$from;
          const d = calloutDepth($from);
          if (d === 0) return false;
          if (dispatch) tr.setNodeMarkup($from.before(d), undefined, { ...$from.node(d).attrs, type: canonicalCalloutType(type) });
          return true;
        },
      unsetCallout:
        () =>
        ({ state, tr, dispatch }: CommandProps) => {
          const $from = state.selection.$from;
          const d = calloutDepth($from);
          if (d === 0) return false;
          const node = $from.node(d);
          const paragraph = state.schema.nodes.paragraph;
          if (!paragraph) return false;
          const parts: PmNode[] = [];
          const title = node.firstChild;
          if (title && title.textContent.trim() !== '') parts.push(paragraph.create(null, title.content));
          for (let i = 1; i < node.childCount; i++) parts.push(node.child(i));
          if (parts.length === 0) parts.push(paragraph.create());
          if (dispatch) {
            const start = $from.before(d);
            tr.replaceWith(start, start + node.nodeSize, parts);
            tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(start + 1, tr.doc.content.size))));
          }
          return true;
        },
      toggleCalloutFold:
        (position?: number) =>
        ({ state, tr, dispatch }: CommandProps) => {
          let pos: number;
          let node: PmNode | null;
          if (position !== undefined) {
            pos = position;
            node = state.doc.nodeAt(position);
            if (node?.type !== this.type) return false;
          } else {
            const $from = state.selection.$from;
            const d = calloutDepth($from);
            if (d === 0) return false;
            pos = $from.before(d);
            node = $from.node(d);
          }
          if (dispatch) tr.setNodeMarkup(pos, undefined, { ...node.attrs, fold: node.attrs.fold === '-' ? '+' : '-' });
          return true;
        },
    };
  },

  addNodeView() {
    return ({ node: initial, getPos, editor }) => {
      let node = initial;
      const dom = document.createElement('div');
      const button = document.createElement('button');
      const content = document.createElement('div');
      button.type = 'button';
      button.className = 'callout-fold-toggle';
      button.contentEditable = 'false';
      button.setAttribute('aria-label', FOLD_TOGGLE_LABEL);
      content.className = 'callout-inner';
      // A press on the toggle must not move the caret into the callout.
      button.addEventListener('mousedown', (e) => e.preventDefault());
      button.addEventListener('click', (e) => {
        e.preventDefault();
        const pos = typeof getPos === 'function' ? getPos() : undefined;
        if (typeof pos === 'number') editor.commands.toggleCalloutFold(pos);
      });
      dom.append(button, content);
      const paint = () => {
        const collapsed = node.attrs.fold === '-';
        dom.className = collapsed ? 'callout is-collapsed' : 'callout';
        dom.setAttribute('data-callout', node.attrs.type);
        if (node.attrs.fold) dom.setAttribute('data-callout-fold', node.attrs.fold);
        else dom.removeAttribute('data-callout-fold');
        button.setAttribute('aria-expanded', String(!collapsed));
      };
      paint();
      return {
        dom,
        contentDOM: content,
        update(next: PmNode) {
          if (next.type !== node.type) return false;
          node = next;
          paint();
          return true;
        },
        stopEvent: (event: Event) => button.contains(event.target as globalThis.Node),
        ignoreMutation: (m) => m.type !== 'selection' && button.contains(m.target),
      };
    };
  },
});

// Enter inside a callout must win over the default Enter (which would lift or split the block).
export const CalloutKeymap = Extension.create({
  name: 'calloutKeymap',
  priority: 1000,
  addKeyboardShortcuts() {
    return {
      Enter: ({ editor }) => {
        const { state } = editor;
        const { selection } = state;
        if (!selection.empty) return false;
        const $pos = selection.$from;
        const d = calloutDepth($pos);
        if (d === 0 || $pos.depth !== d + 1) return false;
        const callout = $pos.node(d);
        const paragraph = state.schema.nodes.paragraph;
        if (!paragraph) return false;
        const tr = state.tr;
        if ($pos.parent.type.name === 'calloutTitle') {
          const afterTitle = $pos.after(d + 1);
          if (callout.childCount > 1) {
            tr.setSelection(TextSelection.near(tr.doc.resolve(afterTitle + 1)));
          } else {
            tr.insert(afterTitle, paragraph.create());
            tr.setSelection(TextSelection.create(tr.doc, afterTitle + 1));
          }
          editor.view.dispatch(tr.scrollIntoView());
          return true;
        }
        const isLast = $pos.index(d) === callout.childCount - 1;
        if ($pos.parent.type !== paragraph || $pos.parent.content.size !== 0 || !isLast) return false;
        const from = $pos.before(d + 1);
        const to = $pos.after(d + 1);
        tr.delete(from, to);
        const calloutEnd = $pos.after(d) - (to - from);
        tr.insert(calloutEnd, paragraph.create());
        tr.setSelection(TextSelection.create(tr.doc, calloutEnd + 1));
        editor.view.dispatch(tr.scrollIntoView());
        return true;
      },
    };
  },
});
