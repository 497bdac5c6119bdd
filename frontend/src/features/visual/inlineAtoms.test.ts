// Footnotes, math and HTML blocks in the formatted view: shown as they read, kept byte for byte
// while untouched, and a word typed next to them changes the note by that word only.
import { afterEach, describe, expect, it } from 'vitest';
import type { Node as PmNode } from '@tiptap/pm/model';
import { NodeSelection } from '@tiptap/pm/state';
import { visualEditorExtensions } from './extensions';
import { positionAfter as after } from './testPositions';
import { VisualSession } from './session';
import { RAW_SOURCE_NODE } from './splice';
import { FOOTNOTE_REF_NODE, MATH_INLINE_NODE, inlineAtomSpans, texHtml } from './inlineAtoms';
import { RAW_SOURCE_EDIT_LABEL, footnoteDefinitions, rawKind } from './rawSource';

const sessions: VisualSession[] = [];
afterEach(() => {
  while (sessions.length) sessions.pop()?.destroy();
  document.body.replaceChildren();
});

function start(body: string): VisualSession {
  const element = document.body.appendChild(document.createElement('div'));
  const session = new VisualSession(element, visualEditorExtensions(), 'a', body, {});
  sessions.push(session);
  return session;
}

/** The position just after the first inline node of a type. */
function afterNode(session: VisualSession, type: string): number {
  let at = -1;
  session.editor.state.doc.descendants((node: PmNode, pos: number) => {
    if (at < 0 && node.type.name === type) at = pos + node.nodeSize;
    return at < 0;
  });
  expect(at, `a ${type} is in the document`).toBeGreaterThan(0);
  return at;
}

function typeAt(session: VisualSession, pos: number, text: string): void {
  session.editor.chain().setTextSelection(pos).insertContent(text).run();
}

const FOOTNOTE_NOTE = 'A claim[^1] holds _here_.\n\n[^1]: The source, with **bold**.\n';
const MATH_NOTE = 'The area is $x^2$ and $a_b$ or $c_d$ for *each* side.\n';
const HOSTILE = '<div class="box">hi <img src="x.png" onerror="window.__rawRan = 1"></div>\n\n<script>window.__rawRan = 2</script>\n\nafter text\n';
const DETAILS = 'Intro line.\n\n<details>\n<summary>More</summary>\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n</details>\n\nEnd words.\n';

describe('footnotes, math and HTML blocks keep every byte and take one typed word exactly', () => {
  it.each([
    ['a word after a footnote reference', FOOTNOTE_NOTE, (s: VisualSession) => afterNode(s, FOOTNOTE_REF_NODE), ' indeed', 'A claim[^1] indeed holds _here_.\n\n[^1]: The source, with **bold**.\n'],
    ['a word before a footnote reference', FOOTNOTE_NOTE, (s: VisualSession) => after(s, 'claim'), 's', 'A claims[^1] holds _here_.\n\n[^1]: The source, with **bold**.\n'],
    ['a word after $x^2$', MATH_NOTE, (s: VisualSession) => afterNode(s, MATH_INLINE_NODE), ' squared', 'The area is $x^2$ squared and $a_b$ or $c_d$ for *each* side.\n'],
    ['a word at the end of a math paragraph', MATH_NOTE, (s: VisualSession) => after(s, 'side'), 's', 'The area is $x^2$ and $a_b$ or $c_d$ for *each* sides.\n'],
    ['\\(…\\) math', 'Where \\(x_1\\) and \\(x_2\\) meet.\n', (s: VisualSession) => after(s, 'meet'), 's', 'Where \\(x_1\\) and \\(x_2\\) meets.\n'],
    ['a footnote in a list item', '- one[^a] _x_\n- two\n\n[^a]: note\n', (s: VisualSession) => after(s, 'two'), 's', '- one[^a] _x_\n- twos\n\n[^a]: note\n'],
    ['next to an HTML block with a script and onerror', HOSTILE, (s: VisualSession) => after(s, 'after'), 'wards', HOSTILE.replace('after text', 'afterwards text')],
    ['inside a <details> block', DETAILS, (s: VisualSession) => after(s, 'End'), 'ing', DETAILS.replace('End words', 'Ending words')],
  ])('%s', (_name, body, where, typed, expected) => {
    const session = start(body);
    expect(session.serialize()).toBe(body);
    typeAt(session, where(session), typed);
    expect(session.serialize()).toBe(expected);
  });

  it('"$a_b$ or $c_d$" is two math atoms, not emphasis across them', () => {
    const session = start(MATH_NOTE);
    const kinds: string[] = [];
    session.editor.state.doc.descendants((n) => {
      if (n.type.name === MATH_INLINE_NODE) kinds.push(String(n.attrs.source));
      if (n.isText && n.marks.some((m) => m.type.name === 'italic') && n.text !== 'each') kinds.push(`italic:${n.text}`);
    });
    expect(kinds).toEqual(['$x^2$', '$a_b$', '$c_d$']);
  });
});

describe('how they are shown', () => {
  it('a footnote reference is a superscript label and its definition a footnote block', () => {
    const session = start(FOOTNOTE_NOTE);
    const dom = session.editor.view.dom;
    expect(dom.querySelector('sup.footnote-ref')?.textContent).toBe('1');
    const def = dom.querySelector('.raw-source[data-kind="footnote"] .footnote-def');
    expect(def?.querySelector('.footnote-label')?.textContent).toBe('1');
    expect(def?.querySelector('.footnote-text')?.innerHTML).toBe('The source, with <strong>bold</strong>.');
    // The paragraph around the reference is ordinary editable text.
    expect(dom.querySelector('p')?.textContent).toBe('A claim1 holds here.');
    expect(dom.querySelectorAll('pre')).toHaveLength(0);
  });

  it('a click on a footnote reference brings its footnote into view', () => {
    const session = start('One[^a] and two[^b].\n\n[^a]: first\n[^b]: second\n');
    const scrolled: string[] = [];
    const original = HTMLElement.prototype.scrollIntoView;
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement) {
      scrolled.push(this.textContent ?? '');
    };
    try {
      const refs = session.editor.view.dom.querySelectorAll('sup.footnote-ref');
      const second = refs[1] as HTMLElement;
      const pos = session.editor.view.posAtDOM(second, 0);
      session.editor.view.someProp('handleClickOn', (f) => f(session.editor.view, pos, session.editor.state.doc.nodeAt(pos) as PmNode, pos, new MouseEvent('click'), true));
    } finally {
      HTMLElement.prototype.scrollIntoView = original;
    }
    expect(scrolled).toEqual(['bsecond']);
  });

  it('math reads as math: symbols, raised and lowered text', () => {
    const session = start('Bound $\\sigma / \\sqrt{n}$ and $x^2$.\n\n$$\n\\pi \\approx \\frac{22}{7}\n$$\n');
    const dom = session.editor.view.dom;
    const spans = [...dom.querySelectorAll('.math-inline')];
    expect(spans.map((s) => s.textContent)).toEqual(['σ / √n', 'x2']);
    expect(spans[1]?.querySelector('sup')?.textContent).toBe('2');
    expect(dom.querySelector('.raw-source[data-kind="math"] .math-display')?.textContent).toBe('π ≈ 22⁄7');
  });

  it('an HTML block is rendered sanitised: no script, no handler, nothing runs', async () => {
    const w = window as unknown as { __rawRan?: number };
    delete w.__rawRan;
    const session = start(HOSTILE);
    const dom = session.editor.view.dom;
    const box = dom.querySelector('.raw-source[data-kind="rendered"] .raw-html div.box');
    expect(box?.textContent).toBe('hi ');
    expect(box?.querySelector('img')?.getAttribute('onerror')).toBeNull();
    expect(dom.querySelector('script, [onerror]')).toBeNull();
    // A script block renders as nothing, so it is shown as a quiet line of its text.
    expect(dom.querySelector('.raw-quiet pre')?.textContent).toBe('<script>window.__rawRan = 2</script>');
    await new Promise((r) => setTimeout(r, 20));
    expect(w.__rawRan).toBeUndefined();
  });

  it('a <details> block opens as a disclosure; its closing tag is a quiet line of source', () => {
    const session = start(DETAILS);
    const dom = session.editor.view.dom;
    expect(dom.querySelector('.raw-html details summary')?.textContent).toBe('More');
    expect(dom.querySelector('table')).not.toBeNull();
    expect(dom.querySelector('.raw-quiet pre')?.textContent).toBe('</details>');
  });

  it.each([
    ['[^1]: text', 'footnote'],
    ['[^1]: one\n[^2]: two\n    more', 'footnote'],
    ['$$\nx\n$$', 'math'],
    ['\\[\nx\n\\]', 'math'],
    ['<div>x</div>', 'rendered'],
    ['<!-- note -->', 'rendered'],
    ['Press <kbd>K</kbd>', 'rendered'],
    ['Both $$x$$ <kbd>K</kbd>', 'source'],
    ['A ref[^1] <kbd>K</kbd>', 'source'],
  ])('%j is shown as %s', (source, kind) => {
    expect(rawKind(source)).toBe(kind);
  });

  it('footnote definitions keep their continuation lines', () => {
    expect(footnoteDefinitions('[^1]: one\n[^long]: two\n    more')).toEqual([
      { label: '1', text: 'one' },
      { label: 'long', text: 'two\nmore' },
    ]);
  });

  it('pasted HTML makes an atom only of a real footnote or math span, so it cannot smuggle hidden text into the note', () => {
    const session = start('x\n');
    session.editor.commands.setTextSelection(2);
    session.editor.view.pasteHTML(
      '<p>a <sup data-footnote-ref data-source="[^ok]">ok</sup> <sup data-footnote-ref data-source="[^1]&#10;&#10;&lt;script&gt;x&lt;/script&gt;">1</sup> <span data-math-inline data-source="$y$ hidden">y</span></p>',
      new Event('paste') as ClipboardEvent,
    );
    const atoms: string[] = [];
    session.editor.state.doc.descendants((n) => {
      if (n.type.name === FOOTNOTE_REF_NODE || n.type.name === MATH_INLINE_NODE) atoms.push(String(n.attrs.source));
    });
    expect(atoms).toEqual(['[^ok]']);
    expect(session.serialize()).not.toContain('script');
  });

  it('TeX markup cannot inject HTML', () => {
    expect(texHtml('<img src=x onerror=alert(1)>')).not.toContain('<img');
  });
});

describe('which spans are atoms', () => {
  it.each([
    ['$x$', ['$x$']],
    ['$5 and $6', []],
    ['cost $5$ total', ['$5$']],
    ['a$x$', []],
    ['\\$x$', []],
    ['`$x$` code', []],
    ['``a ` $x$``', []],
    ['$ x$', []],
    ['$x $', []],
    ['$x$y', []],
    ['$a\nb$', []],
    ['\\(a+b\\)', ['\\(a+b\\)']],
    ['see[^1] and [^long-name]', ['[^1]', '[^long-name]']],
    ['[^1]: definition', []],
    ['[^1](http://x)', []],
    ['[^a b]', []],
    ['[^]', []],
  ])('%j', (text, atoms) => {
    expect(inlineAtomSpans(text).map((s) => text.slice(s.from, s.to))).toEqual(atoms);
  });
});

describe('opening a kept block to edit its source', () => {
  const body = 'Before.\n\n<div class="aside">Kept <b>as</b> written.</div>\n\nAfter.\n';

  function rawDom(session: VisualSession): HTMLElement {
    const el = session.editor.view.dom.querySelector<HTMLElement>('.raw-source');
    expect(el).not.toBeNull();
    return el as HTMLElement;
  }

  it('a click shows its source; an edit there changes that block only; Escape shows it rendered again', () => {
    const session = start(body);
    const raw = rawDom(session);
    expect(raw.querySelector('textarea')).toBeNull();
    raw.querySelector('b')?.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    const area = raw.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${RAW_SOURCE_EDIT_LABEL}"]`);
    expect(area?.value).toBe('<div class="aside">Kept <b>as</b> written.</div>');
    // Opened and left unchanged: not one byte differs.
    expect(session.serialize()).toBe(body);
    (area as HTMLTextAreaElement).value = '<div class="aside">Kept <b>as</b> written, edited.</div>';
    area?.dispatchEvent(new Event('input'));
    expect(session.serialize()).toBe('Before.\n\n<div class="aside">Kept <b>as</b> written, edited.</div>\n\nAfter.\n');
    area?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(raw.querySelector('textarea')).toBeNull();
    expect(raw.querySelector('.raw-html')?.textContent).toBe('Kept as written, edited.');
    // Undo brings the block back byte for byte.
    session.editor.commands.undo();
    expect(session.serialize()).toBe(body);
  });

  it('a block whose source is cleared is removed with its spacing', () => {
    const session = start(body);
    rawDom(session).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    const area = rawDom(session).querySelector('textarea') as HTMLTextAreaElement;
    area.value = '';
    area.dispatchEvent(new Event('input'));
    area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(session.editor.view.dom.querySelector('.raw-source')).toBeNull();
    expect(session.serialize()).toBe('Before.\n\nAfter.\n');
  });

  it('deleting a footnote reference removes exactly its text', () => {
    const session = start(FOOTNOTE_NOTE);
    const end = afterNode(session, FOOTNOTE_REF_NODE);
    session.editor.chain().setTextSelection(end).deleteRange({ from: end - 1, to: end }).run();
    expect(session.serialize()).toBe('A claim holds _here_.\n\n[^1]: The source, with **bold**.\n');
  });

  it('Enter on the selected block opens it', () => {
    const session = start(body);
    let pos = -1;
    session.editor.state.doc.forEach((n, offset) => {
      if (n.type.name === RAW_SOURCE_NODE) pos = offset;
    });
    session.editor.view.dispatch(session.editor.state.tr.setSelection(NodeSelection.create(session.editor.state.doc, pos)));
    session.editor.view.dom.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    expect(rawDom(session).querySelector('textarea')).not.toBeNull();
    expect(session.serialize()).toBe(body);
  });
});
