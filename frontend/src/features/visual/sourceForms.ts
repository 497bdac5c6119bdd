// Source forms the editor keeps so that a block it writes whole still says what the note said:
// a link whose text is code stays a link, a reference link stays a reference link (while its
// address is the one its definition gives), and a line break keeps the way it was written
// ("<br/>", a backslash, two spaces).
import Code from '@tiptap/extension-code';
import Link from '@tiptap/extension-link';
import { defaultMarkdownSerializer } from 'prosemirror-markdown';
import type { Mark as PmMark, Node as PmNode } from '@tiptap/pm/model';
import { installOnce, type MarkdownIt, type StateInline, type Token } from './mdState';
import { escapeHtml } from '../../base/markdown';

/** Inline code may carry other marks: a link whose text is code keeps its address. */
export const CodeWithMarks = Code.extend({ excludes: 'code' });

type RuleFn = (state: StateInline, silent: boolean) => boolean;

function ruleOf(md: MarkdownIt, name: string): RuleFn | null {
  const rules = (md.inline.ruler as unknown as { __rules__: { name: string; fn: RuleFn }[] }).__rules__;
  return rules.find((r) => r.name === name)?.fn ?? null;
}

/** Marks each link token with how it was written: after its text, "(...)" or a reference part. */
export function installLinkForms(md: MarkdownIt): void {
  installOnce(md, 'link-forms', () => {
    const link = ruleOf(md, 'link');
    if (!link) return;
    md.inline.ruler.at('link', (state, silent) => {
      const start = state.pos;
      const before = state.tokens.length;
      const labelEnd = state.src.charCodeAt(start) === 0x5b ? state.md.helpers.parseLinkLabel(state, start, true) : -1;
      if (!link(state, silent)) return false;
      const open = state.tokens[before];
      if (!silent && labelEnd >= 0 && open?.type === 'link_open') {
        const suffix = state.src.slice(labelEnd + 1, state.pos);
        if (!suffix.startsWith('(')) {
          open.attrSet('data-ref', suffix);
          open.attrSet('data-ref-href', open.attrGet('href') ?? '');
        }
      }
      return true;
    });
  });
}

interface LinkAttrs {
  href: string;
  refSuffix: string | null;
  refHref: string | null;
}

/** A link written as a reference when it was read as one and still points where its definition does. */
function asReference(mark: PmMark): string | null {
  const attrs = mark.attrs as LinkAttrs;
  return attrs.refSuffix !== null && attrs.refHref !== null && attrs.href === attrs.refHref ? attrs.refSuffix : null;
}

type MarkWriter = (state: unknown, mark: PmMark, parent: PmNode, index: number) => string;
const plainLink = defaultMarkdownSerializer.marks.link as unknown as { open: MarkWriter; close: MarkWriter };

export const LinkWithForms = Link.extend({
  addAttributes() {
    return {
      ...this.parent?.(),
      refSuffix: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-ref'),
        renderHTML: (attrs: Record<string, unknown>) => (attrs.refSuffix === null ? {} : { 'data-ref': attrs.refSuffix }),
      },
      refHref: {
        default: null,
        parseHTML: (el: HTMLElement) => el.getAttribute('data-ref-href'),
        renderHTML: () => ({}),
      },
    };
  },
  addStorage() {
    return {
      ...this.parent?.(),
      markdown: {
        serialize: {
          open: (state: unknown, mark: PmMark, parent: PmNode, index: number) =>
            asReference(mark) !== null ? '[' : plainLink.open(state, mark, parent, index),
          close: (state: unknown, mark: PmMark, parent: PmNode, index: number) => {
            const ref = asReference(mark);
            return ref !== null ? `]${ref}` : plainLink.close(state, mark, parent, index);
          },
          mixable: true,
        },
        parse: { setup: installLinkForms },
      },
    };
  },
});

const BR_TAG = /^<br\s*\/?>$/i;

/** Line breaks carry their written form: "<br/>" (with the line end after it), "\" or spaces. */
export function installBreakForms(md: MarkdownIt): void {
  installOnce(md, 'break-forms', () => {
    const newline = ruleOf(md, 'newline');
    const escape = ruleOf(md, 'escape');
    if (newline) {
      md.inline.ruler.at('newline', (state, silent) => {
        const pos = state.pos;
        const before = state.tokens.length;
        if (!newline(state, silent)) return false;
        const pushed = state.tokens[state.tokens.length - 1];
        if (!silent && state.tokens.length > before && pushed?.type === 'hardbreak') {
          let spaces = 0;
          while (pos - 1 - spaces >= 0 && state.src.charCodeAt(pos - 1 - spaces) === 0x20) spaces++;
          pushed.markup = `${' '.repeat(spaces)}\n`;
        }
        return true;
      });
    }
    if (escape) {
      md.inline.ruler.at('escape', (state, silent) => {
        const before = state.tokens.length;
        if (!escape(state, silent)) return false;
        const pushed = state.tokens[state.tokens.length - 1];
        if (!silent && state.tokens.length > before && pushed?.type === 'hardbreak') pushed.markup = '\\\n';
        return true;
      });
    }
    const html = md.renderer.rules.html_inline;
    md.renderer.rules.html_inline = (tokens: Token[], idx, options, env, self) => {
      const token = tokens[idx] as Token;
      if (!BR_TAG.test(token.content.trim())) return html ? html(tokens, idx, options, env, self) : token.content;
      let form = token.content;
      const next = tokens[idx + 1];
      if (next?.type === 'softbreak') {
        // The line end after the tag is part of this one break, not a second one.
        form += '\n';
        next.meta = { ...(next.meta ?? {}), afterBreakTag: true };
      }
      return `<br data-form="${escapeHtml(form)}">`;
    };
    md.renderer.rules.hardbreak = (tokens: Token[], idx) => {
      const form = (tokens[idx] as Token).markup;
      return form ? `<br data-form="${escapeHtml(form)}">\n` : '<br>\n';
    };
  });
}
