// The "[[target|alias]]" link as one atom in the formatted document. It reaches the editor through
// a markdown-it rule that renders the same span the schema parses, and goes back out as the
// bracket form, so a note keeps the link exactly as the source editor would write it.
import { InputRule, Node, mergeAttributes } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { escapeHtml } from '../../base/markdown';
import { installOnce, type MarkdownIt, type SerializerState, type StateInline } from './mdState';

export const WIKILINK_FOLLOW_EVENT = 'wikilink:follow';

export interface WikiLinkParts {
  target: string;
  alias: string | null;
}

/** Reads the text between "[[" and "]]"; null when it cannot be a wikilink. */
export function splitWikiLink(inner: string): WikiLinkParts | null {
  if (inner === '' || /[\r\n]/.test(inner)) return null;
  const text = inner.replace(/\\\|/g, '|');
  const bar = text.indexOf('|');
  if (bar < 0) return { target: text, alias: null };
  return { target: text.slice(0, bar), alias: text.slice(bar + 1) };
}

/** The bracket form; inside a table cell every "|" is escaped so the cell is not split. */
export function wikiLinkMarkdown(parts: WikiLinkParts, inTable: boolean): string {
  if (parts.alias === null) return `[[${parts.target}]]`;
  const text = `[[${parts.target}|${parts.alias}]]`;
  return inTable ? text.replace(/\|/g, '\\|') : text;
}

export function wikiLinkText(parts: WikiLinkParts): string {
  return parts.alias === null ? `[[${parts.target}]]` : `[[${parts.target}|${parts.alias}]]`;
}

function wikiLinkRule(state: StateInline, silent: boolean): boolean {
  const start = state.pos;
  if (state.src.charCodeAt(start) !== 0x5b || state.src.charCodeAt(start + 1) !== 0x5b) return false;
  const end = state.src.indexOf(']]', start + 2);
  if (end < 0 || end > state.posMax) return false;
  const parts = splitWikiLink(state.src.slice(start + 2, end));
  if (!parts) return false;
  if (!silent) {
    const token = state.push('wikilink', '', 0);
    token.meta = parts;
  }
  state.pos = end + 2;
  return true;
}

export function wikiLinkHtml(parts: WikiLinkParts): string {
  const alias = parts.alias === null ? '' : ` data-alias="${escapeHtml(parts.alias)}"`;
  const shown = parts.alias ? parts.alias : parts.target;
  return `<span class="wiki-link" data-wiki-link="" data-target="${escapeHtml(parts.target)}"${alias}>${escapeHtml(shown)}</span>`;
}

export function installWikiLinkRule(md: MarkdownIt): void {
  installOnce(md, 'wikilink', () => {
    md.inline.ruler.before('link', 'wikilink', wikiLinkRule);
    md.renderer.rules.wikilink = (tokens, idx) => wikiLinkHtml(tokens[idx]?.meta as WikiLinkParts);
  });
}

// Typed form: the target holds no bracket, bar or line break; the alias no bracket or line break.
export const WIKILINK_INPUT = /\[\[([^[\]\n|]+)(?:\|([^[\]\n]+))?\]\]$/;

export const WikiLink = Node.create({
  name: 'wikiLink',
  inline: true,
  group: 'inline',
  atom: true,
  selectable: true,
  draggable: false,

  addAttributes() {
    return {
      target: {
        default: '',
        parseHTML: (el) => el.getAttribute('data-target') ?? '',
        renderHTML: (attrs) => ({ 'data-target': attrs.target }),
      },
      alias: {
        default: null,
        parseHTML: (el) => el.getAttribute('data-alias'),
        renderHTML: (attrs) => (attrs.alias === null ? {} : { 'data-alias': attrs.alias }),
      },
    };
  },

  parseHTML() {
    return [{ tag: 'span[data-wiki-link]' }];
  },

  renderHTML({ node, HTMLAttributes }) {
    const shown = node.attrs.alias ? node.attrs.alias : node.attrs.target;
    return ['span', mergeAttributes({ class: 'wiki-link', 'data-wiki-link': '' }, HTMLAttributes), shown];
  },

  extendNodeSchema(extension) {
    if (extension.name !== 'wikiLink') return {};
    return { leafText: (node: { attrs: WikiLinkParts }) => wikiLinkText(node.attrs) };
  },

  renderText({ node }) {
    return wikiLinkText({ target: node.attrs.target, alias: node.attrs.alias });
  },

  addStorage() {
    return {
      markdown: {
        serialize(state: SerializerState, node: { attrs: WikiLinkParts }) {
          state.write(wikiLinkMarkdown(node.attrs, state.inTable === true));
        },
        parse: {
          setup(md: MarkdownIt) {
            installWikiLinkRule(md);
          },
        },
      },
    };
  },

  addInputRules() {
    return [
      new InputRule({
        find: WIKILINK_INPUT,
        handler: ({ state, range, match }) => {
          const target = match[1] ?? '';
          const alias = match[2] ?? null;
          state.tr.replaceWith(range.from, range.to, this.type.create({ target, alias }));
        },
      }),
    ];
  },

  addProseMirrorPlugins() {
    const type = this.type;
    return [
      new Plugin({
        key: new PluginKey('wikiLinkFollow'),
        props: {
          handleClickOn(view, _pos, node) {
            if (node.type !== type || !node.attrs.target) return false;
            view.dom.dispatchEvent(new CustomEvent(WIKILINK_FOLLOW_EVENT, { detail: node.attrs.target, bubbles: true }));
            return true;
          },
        },
      }),
    ];
  },
});
