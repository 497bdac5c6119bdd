// The note dialect's marked set-up. It holds no sanitiser and touches no DOM, so the renderer
// worker can import the very same configuration the page uses.
import { Marked, type Tokens, type TokenizerAndRendererExtension, type RendererObject } from 'marked';
import { parseCalloutMarker } from './callouts';
import { codeBlockHtml, fenceWord, readingFenceHtml } from './fences';
import { headingSlug } from './headings';
import { highlightStart, matchHighlight } from './highlight';
import { escapeHtml } from './html';
import { linkLabel, parseLinkTarget } from './wikilinks';

/** Highlights code in place; null when the language is unknown. */
export type CodeHighlighter = (code: string, lang: string) => string | null;

// "[[" up to the first "]]" on the same line.
const WIKILINK = /^\[\[([^\n]*?)\]\]/;

interface WikiLinkToken extends Tokens.Generic {
  type: 'wikiLink';
  target: string;
}

interface HighlightToken extends Tokens.Generic {
  type: 'highlight';
  tokens: Tokens.Generic[];
}

const wikiLink: TokenizerAndRendererExtension = {
  name: 'wikiLink',
  level: 'inline',
  start(src) {
    const at = src.indexOf('[[');
    return at < 0 ? undefined : at;
  },
  tokenizer(src) {
    const m = WIKILINK.exec(src);
    if (!m) return undefined;
    return { type: 'wikiLink', raw: m[0], target: m[1] ?? '' } satisfies WikiLinkToken;
  },
  renderer(token) {
    const link = parseLinkTarget((token as WikiLinkToken).target);
    const anchor = link.anchor === null ? '' : ` data-anchor="${escapeHtml(link.anchor)}"`;
    return `<a href="#" class="wiki-link" data-target="${escapeHtml(link.name)}"${anchor}>${escapeHtml(linkLabel(link))}</a>`;
  },
};

const highlight: TokenizerAndRendererExtension = {
  name: 'highlight',
  level: 'inline',
  start: highlightStart,
  tokenizer(src) {
    const m = matchHighlight(src);
    if (!m) return undefined;
    return { type: 'highlight', raw: m.raw, text: m.text, tokens: this.lexer.inlineTokens(m.text) } satisfies HighlightToken;
  },
  renderer(token) {
    return `<mark>${this.parser.parseInline((token as HighlightToken).tokens)}</mark>`;
  },
};

export type Flavour = 'reading' | 'highlighted';

/**
 * A marked instance for one flavour. The reading flavour leaves code for the reading view to
 * highlight lazily and turns the special fences into embed placeholders; the highlighted flavour
 * (export, chat, guides) highlights code in place and only keeps diagrams special.
 */
export function createMarked(flavour: Flavour, highlighter: CodeHighlighter | null = null): Marked {
  const md = new Marked({ gfm: true, breaks: false });
  const renderer: RendererObject = {
    // A marker, not the control itself: the sanitiser drops every form control a note brings
    // and turns only these markers into disabled task boxes.
    checkbox({ checked }) {
      return `${taskBoxMarker(checked)} `;
    },
    heading({ tokens, depth, text }) {
      return `<h${depth} id="${escapeHtml(headingSlug(text))}">${this.parser.parseInline(tokens)}</h${depth}>\n`;
    },
    code({ text, lang }) {
      if (flavour === 'reading') return readingFenceHtml(lang, text) + '\n';
      const word = fenceWord(lang);
      if (word === 'mermaid') return readingFenceHtml(lang, text) + '\n';
      const lit = word === '' || highlighter === null ? null : safeHighlight(highlighter, text, word);
      if (lit === null) return codeBlockHtml(word, text) + '\n';
      const cls = `hljs language-${escapeHtml(word)}`;
      return `<pre><code class="${cls}" data-lang="${escapeHtml(word)}" data-highlighted="1">${lit}</code></pre>\n`;
    },
    blockquote(token) {
      const text = token.text;
      const newline = text.indexOf('\n');
      const first = newline < 0 ? text : text.slice(0, newline);
      const marker = parseCalloutMarker(first);
      if (!marker) return false;
      const rest = newline < 0 ? '' : text.slice(newline + 1);
      const title = md.parseInline(marker.title, { async: false });
      const content = md.parse(rest, { async: false });
      const type = escapeHtml(marker.type);
      if (marker.fold === null) {
        return `<div class="callout" data-callout="${type}"><div class="callout-title">${title}</div><div class="callout-content">${content}</div></div>\n`;
      }
      const open = marker.fold === 'open' ? ' open' : '';
      return `<details class="callout" data-callout="${type}"${open}><summary class="callout-title">${title}</summary><div class="callout-content">${content}</div></details>\n`;
    },
  };
  md.use({ extensions: [wikiLink, highlight], renderer });
  return md;
}

/** What the renderer writes for a task list's box; `sanitizeHtml` makes it a checkbox. */
export function taskBoxMarker(checked: boolean): string {
  return `<span data-task-box="${checked ? 'checked' : 'open'}"></span>`;
}

function safeHighlight(highlighter: CodeHighlighter, code: string, lang: string): string | null {
  try {
    return highlighter(code, lang);
  } catch {
    return null;
  }
}

/** Markdown to unsanitised HTML; the caller sanitises before the HTML reaches a page. */
export function toHtml(md: Marked, body: string): string {
  return md.parse(body, { async: false });
}
