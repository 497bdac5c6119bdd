// Footnote references ("[^1]") and inline math ("$x^2$", "\(x\)") as atoms inside ordinary
// paragraphs: each atom holds the exact text it was read from and writes that text back, so the
// words around it stay editable rich text while the construct itself keeps every byte. The block
// splitter asks `withoutInlineAtoms` which constructs these atoms cover; anything left over keeps
// the whole block as source.
import { Node } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { escapeHtml } from '../../base/markdown';
import { installOnce, type MarkdownIt, type SerializerState, type StateInline } from './mdState';

export const FOOTNOTE_REF_NODE = 'footnoteRef';
export const MATH_INLINE_NODE = 'mathInline';

const isWordChar = (c: string | undefined) => c !== undefined && /\w/.test(c);
const isSpace = (c: string | undefined) => c !== undefined && /\s/.test(c);

/** End of a footnote reference starting at `pos`, or -1. A "[^1]:" is a definition, "[^1](…)" a link. */
export function footnoteRefAt(src: string, pos: number, max = src.length): number {
  if (src[pos] !== '[' || src[pos + 1] !== '^') return -1;
  let i = pos + 2;
  while (i < max && src[i] !== ']' && !isSpace(src[i]) && src[i] !== '[') i++;
  if (i >= max || src[i] !== ']' || i === pos + 2) return -1;
  const after = src[i + 1];
  if (after === ':' || after === '(') return -1;
  return i + 1;
}

/**
 * End of an inline math span starting at `pos`, or -1: "$…$" opened after a non-word character,
 * with no space inside either dollar and no word character after the closing one (so "$5 and $6"
 * stays text), or "\(…\)" on one line.
 */
export function mathAt(src: string, pos: number, max = src.length): number {
  if (src[pos] === '\\' && src[pos + 1] === '(') {
    const close = src.indexOf('\\)', pos + 2);
    if (close < 0 || close + 2 > max || src.slice(pos + 2, close).includes('\n')) return -1;
    return close + 2;
  }
  if (src[pos] !== '$') return -1;
  const before = pos > 0 ? src[pos - 1] : undefined;
  if (before === '\\' || before === '$' || isWordChar(before)) return -1;
  const first = src[pos + 1];
  if (first === undefined || first === '$' || isSpace(first)) return -1;
  const close = src.indexOf('$', pos + 1);
  if (close < 0 || close >= max || src.slice(pos + 1, close).includes('\n')) return -1;
  if (close - 1 > pos + 1 && (isSpace(src[close - 1]) || src[close - 1] === '\\')) return -1;
  const after = src[close + 1];
  if (after === '$' || isWordChar(after)) return -1;
  return close + 1;
}

export interface AtomSpan {
  from: number;
  to: number;
  kind: 'footnote' | 'math';
}

const ASCII_PUNCT = /[!-/:-@[-`{-~]/;

/**
 * The atoms of a block's source as the inline parser would find them: escapes and code spans are
 * stepped over the way the parser does, so "\$5" or "`$x$`" is no atom here either.
 */
export function inlineAtomSpans(text: string): AtomSpan[] {
  const spans: AtomSpan[] = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === '\\') {
      const end = mathAt(text, i);
      if (end > 0) {
        spans.push({ from: i, to: end, kind: 'math' });
        i = end;
      } else i += ASCII_PUNCT.test(text[i + 1] ?? '') ? 2 : 1;
      continue;
    }
    if (c === '`') {
      let n = 0;
      while (text[i + n] === '`') n++;
      const fence = '`'.repeat(n);
      let close = text.indexOf(fence, i + n);
      while (close >= 0 && text[close + n] === '`') {
        let m = close;
        while (text[m] === '`') m++;
        close = text.indexOf(fence, m);
      }
      i = close >= 0 ? close + n : i + n;
      continue;
    }
    const end = c === '$' ? mathAt(text, i) : c === '[' ? footnoteRefAt(text, i) : -1;
    if (end > 0) {
      spans.push({ from: i, to: end, kind: c === '$' ? 'math' : 'footnote' });
      i = end;
    } else i++;
  }
  return spans;
}

/** The text with every atom blanked out (same length), to see what else a block holds. */
export function withoutInlineAtoms(text: string): string {
  let out = '';
  let at = 0;
  for (const span of inlineAtomSpans(text)) {
    out += text.slice(at, span.from) + ' '.repeat(span.to - span.from);
    at = span.to;
  }
  return out + text.slice(at);
}

/** The label a footnote reference shows: "[^note]" shows "note". */
export function footnoteLabel(source: string): string {
  return source.replace(/^\[\^/, '').replace(/\]$/, '');
}

/** The TeX inside a math span's delimiters. */
export function mathTex(source: string): string {
  if (source.startsWith('\\(') && source.endsWith('\\)')) return source.slice(2, -2);
  if (source.startsWith('\\[') && source.endsWith('\\]')) return source.slice(2, -2);
  if (source.startsWith('$$') && source.endsWith('$$') && source.length >= 4) return source.slice(2, -2);
  if (source.startsWith('$') && source.endsWith('$') && source.length >= 2) return source.slice(1, -1);
  return source;
}

// Common TeX commands shown as the characters they stand for; the rest is shown as written.
const TEX_SYMBOLS: Readonly<Record<string, string>> = {
  alpha: 'α', beta: 'β', gamma: 'γ', delta: 'δ', epsilon: 'ε', varepsilon: 'ε', zeta: 'ζ', eta: 'η',
  theta: 'θ', iota: 'ι', kappa: 'κ', lambda: 'λ', mu: 'μ', nu: 'ν', xi: 'ξ', pi: 'π', rho: 'ρ',
  sigma: 'σ', tau: 'τ', upsilon: 'υ', phi: 'φ', varphi: 'φ', chi: 'χ', psi: 'ψ', omega: 'ω',
  Gamma: 'Γ', Delta: 'Δ', Theta: 'Θ', Lambda: 'Λ', Xi: 'Ξ', Pi: 'Π', Sigma: 'Σ', Phi: 'Φ', Psi: 'Ψ', Omega: 'Ω',
  approx: '≈', neq: '≠', ne: '≠', le: '≤', leq: '≤', ge: '≥', geq: '≥', times: '×', cdot: '·', pm: '±',
  mp: '∓', div: '÷', infty: '∞', sum: '∑', prod: '∏', int: '∫', partial: '∂', nabla: '∇', to: '→',
  rightarrow: '→', leftarrow: '←', Rightarrow: '⇒', Leftrightarrow: '⇔', in: '∈', notin: '∉',
  subset: '⊂', subseteq: '⊆', cup: '∪', cap: '∩', forall: '∀', exists: '∃', sqrt: '√', ldots: '…',
  cdots: '⋯', equiv: '≡', propto: '∝', degree: '°', circ: '∘', quad: ' ', qquad: '  ',
};

/** Reads one argument: "{…}" (balanced) or a single character; [text, next position]. */
function texArgument(tex: string, pos: number): [string, number] {
  if (tex[pos] !== '{') return [tex[pos] ?? '', pos + 1];
  let depth = 0;
  for (let i = pos; i < tex.length; i++) {
    if (tex[i] === '{') depth++;
    else if (tex[i] === '}' && --depth === 0) return [tex.slice(pos + 1, i), i + 1];
  }
  return [tex.slice(pos + 1), tex.length];
}

/**
 * A light rendering of TeX as HTML: symbols as characters, "^" and "_" as raised and lowered
 * text, fractions with a slash. Not a typesetter: it makes math read as math, nothing more.
 */
export function texHtml(tex: string): string {
  let out = '';
  let i = 0;
  while (i < tex.length) {
    const c = tex[i] as string;
    if (c === '\\') {
      const m = /^[a-zA-Z]+/.exec(tex.slice(i + 1));
      if (!m) {
        out += escapeHtml(tex[i + 1] ?? '\\');
        i += 2;
        continue;
      }
      const name = m[0];
      i += 1 + name.length;
      if (name === 'frac') {
        const [num, a] = texArgument(tex, i);
        const [den, b] = texArgument(tex, a);
        out += `<span class="tex-frac">${texHtml(num)}⁄${texHtml(den)}</span>`;
        i = b;
      } else if (name === 'sqrt' && tex[i] === '{') {
        const [arg, a] = texArgument(tex, i);
        out += `√<span class="tex-root">${texHtml(arg)}</span>`;
        i = a;
      } else if (name === 'text' || name === 'mathrm' || name === 'operatorname') {
        const [arg, a] = texArgument(tex, i);
        out += `<span class="tex-text">${escapeHtml(arg)}</span>`;
        i = a;
      } else if (name === 'left' || name === 'right') {
        // sizing words only
      } else {
        out += escapeHtml(TEX_SYMBOLS[name] ?? `\\${name}`);
      }
      continue;
    }
    if (c === '^' || c === '_') {
      const [arg, a] = texArgument(tex, i + 1);
      out += c === '^' ? `<sup>${texHtml(arg)}</sup>` : `<sub>${texHtml(arg)}</sub>`;
      i = a;
      continue;
    }
    if (c === '{' || c === '}') {
      i++;
      continue;
    }
    out += /[0-9()[\]+\-=/<>.,;:|!]/.test(c) ? `<span class="tex-upright">${escapeHtml(c)}</span>` : escapeHtml(c);
    i++;
  }
  return out;
}

function atomRule(state: StateInline, silent: boolean): boolean {
  const pos = state.pos;
  const c = state.src[pos];
  let end = -1;
  let type = '';
  if (c === '[') {
    end = footnoteRefAt(state.src, pos, state.posMax);
    type = 'vellumly_footnote_ref';
  } else if (c === '$' || c === '\\') {
    end = mathAt(state.src, pos, state.posMax);
    type = 'vellumly_math_inline';
  }
  if (end < 0) return false;
  if (!silent) {
    const token = state.push(type, '', 0);
    token.content = state.src.slice(pos, end);
  }
  state.pos = end;
  return true;
}

export function installInlineAtomRules(md: MarkdownIt): void {
  installOnce(md, 'inline-atoms', () => {
    // Before escapes (so "\(" opens math) and before links (so "[^1]" is no link text).
    md.inline.ruler.before('escape', 'vellumly_inline_atoms', atomRule);
    md.renderer.rules.vellumly_footnote_ref = (tokens, idx) => {
      const source = tokens[idx]?.content ?? '';
      return `<span data-footnote-ref="" data-source="${escapeHtml(source)}">${escapeHtml(footnoteLabel(source))}</span>`;
    };
    md.renderer.rules.vellumly_math_inline = (tokens, idx) => {
      const source = tokens[idx]?.content ?? '';
      return `<span data-math-inline="" data-source="${escapeHtml(source)}">${escapeHtml(mathTex(source))}</span>`;
    };
  });
}

/** Accepts an element as an atom only when its source is exactly one such span (pasted HTML may say anything). */
function wholeSpan(at: (src: string, pos: number) => number) {
  return (el: HTMLElement) => {
    const source = el.getAttribute('data-source') ?? '';
    return source !== '' && at(source, 0) === source.length ? null : false;
  };
}

function sourceAttribute() {
  return {
    source: {
      default: '',
      parseHTML: (el: HTMLElement) => el.getAttribute('data-source') ?? '',
      renderHTML: (attrs: Record<string, unknown>) => ({ 'data-source': attrs.source }),
    },
  };
}

function verbatim() {
  return {
    markdown: {
      serialize(state: SerializerState, node: { attrs: { source: string } }) {
        state.write(node.attrs.source);
      },
      parse: { setup: installInlineAtomRules },
    },
  };
}

/** An inline atom that holds its source text and gives it back, for copying and for Markdown, byte
 * for byte. */
function verbatimAtom(name: string) {
  return {
    name,
    inline: true,
    group: 'inline',
    atom: true,
    selectable: true,
    draggable: false,
    addAttributes: sourceAttribute,
    renderText({ node }: { node: { attrs: { source?: unknown } } }) {
      return String(node.attrs.source ?? '');
    },
    extendNodeSchema(extension: { name: string }) {
      if (extension.name !== name) return {};
      return { leafText: (node: { attrs: { source: string } }) => node.attrs.source };
    },
    addStorage: verbatim,
  };
}

export const FootnoteRef = Node.create({
  ...verbatimAtom(FOOTNOTE_REF_NODE),
  parseHTML() {
    // Above the superscript mark, which would otherwise take the element as a mark.
    return [
      { tag: 'span[data-footnote-ref]', priority: 60, getAttrs: wholeSpan(footnoteRefAt) },
      { tag: 'sup[data-footnote-ref]', priority: 60, getAttrs: wholeSpan(footnoteRefAt) },
    ];
  },
  renderHTML({ node, HTMLAttributes }) {
    const source = String(node.attrs.source ?? '');
    return ['sup', { ...HTMLAttributes, class: 'footnote-ref', 'data-footnote-ref': '', title: `Footnote ${footnoteLabel(source)}` }, footnoteLabel(source)];
  },
  addProseMirrorPlugins() {
    const type = this.type;
    return [
      new Plugin({
        key: new PluginKey('footnoteRefFollow'),
        props: {
          // A click on a reference brings its footnote into view (the reference is still selected).
          handleClickOn(view, _pos, node) {
            if (node.type !== type) return false;
            const label = footnoteLabel(String(node.attrs.source ?? ''));
            const rows = view.dom.querySelectorAll<HTMLElement>('.footnote-def[data-label]');
            const row = [...rows].find((r) => r.getAttribute('data-label') === label);
            row?.scrollIntoView?.({ block: 'center', behavior: 'smooth' });
            return false;
          },
        },
      }),
    ];
  },
});

export const MathInline = Node.create({
  ...verbatimAtom(MATH_INLINE_NODE),
  parseHTML() {
    return [{ tag: 'span[data-math-inline]', priority: 60, getAttrs: wholeSpan(mathAt) }];
  },
  renderHTML({ node, HTMLAttributes }) {
    const source = String(node.attrs.source ?? '');
    return ['span', { ...HTMLAttributes, class: 'math-inline', 'data-math-inline': '', title: source }, mathTex(source)];
  },
  addNodeView() {
    return ({ node }) => {
      const dom = document.createElement('span');
      const show = (source: string) => {
        dom.className = 'math-inline';
        dom.setAttribute('data-math-inline', '');
        dom.setAttribute('data-source', source);
        dom.title = source;
        dom.innerHTML = texHtml(mathTex(source));
      };
      show(String(node.attrs.source ?? ''));
      return {
        dom,
        update(next) {
          if (next.type.name !== MATH_INLINE_NODE) return false;
          show(String(next.attrs.source ?? ''));
          return true;
        },
      };
    };
  },
});
