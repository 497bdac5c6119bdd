// An edit in the formatted view changes the note only where the user typed: the rest of the block
// keeps the note's own forms, links keep their kind and address, line breaks and line endings stay.
import { afterEach, describe, expect, it } from 'vitest';
import { Editor } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { visualEditorExtensions } from './extensions';
import { positionAfter as after } from './testPositions';
import { VisualSession, markdownOf } from './session';
import { RAW_SOURCE_NODE } from './splice';
import { alignTexts, lineEndingOf, spliceInline } from './inlineSplice';

const sessions: VisualSession[] = [];
const editors: Editor[] = [];
afterEach(() => {
  while (sessions.length) sessions.pop()?.destroy();
  while (editors.length) editors.pop()?.destroy();
});

function start(body: string): VisualSession {
  const element = document.body.appendChild(document.createElement('div'));
  const session = new VisualSession(element, visualEditorExtensions(), 'a', body, {});
  sessions.push(session);
  return session;
}

function typeAfter(session: VisualSession, word: string, text: string): void {
  session.editor.chain().setTextSelection(after(session, word)).insertContent(text).run();
}

describe('one typed word changes only that word', () => {
  it.each([
    ['a link whose text is code', 'see [`foo`](http://x.com/a) now', 'now', 'see [`foo`](http://x.com/a) nowX'],
    ['a link partly code', 'the [the `bar` fn](http://y) ok', 'ok', 'the [the `bar` fn](http://y) okX'],
    ['typing inside code link text', 'see [`foo`](http://x.com/a) now', 'fo', 'see [`foXo`](http://x.com/a) now'],
    ['typing inside a partly-code link', 'the [the `bar` fn](http://y) ok', 'fn', 'the [the `bar` fnX](http://y) ok'],
    ['a <br/> line break', 'line one<br/>\nline two here', 'two', 'line one<br/>\nline twoX here'],
    ['a <br> without a line end', 'one<br>two here', 'here', 'one<br>two hereX'],
    ['a full reference link', 'read [the docs][docs] today\n\n[docs]: http://e.com/d', 'today', 'read [the docs][docs] todayX\n\n[docs]: http://e.com/d'],
    ['typing in reference link text', 'read [the docs][docs] today\n\n[docs]: http://e.com/d', 'the', 'read [theX docs][docs] today\n\n[docs]: http://e.com/d'],
    ['a collapsed and a shortcut reference', 'a [docs][] and [docs] b\n\n[docs]: http://e.com/d', 'and', 'a [docs][] andX [docs] b\n\n[docs]: http://e.com/d'],
    ['an autolink', 'at <https://e.com> now', 'now', 'at <https://e.com> nowX'],
    ['underscore emphasis elsewhere', 'an _em_ word here', 'here', 'an _em_ word hereX'],
    ['typing inside underscore emphasis', 'an _em_ word', 'e', 'an _eXm_ word'],
    ['two spaces after a full stop', 'One.  Two here.', 'here', 'One.  Two hereX.'],
    ['an entity and a bare >', 'a&nbsp;b and a > b end', 'end', 'a&nbsp;b and a > b endX'],
    ['typing next to an entity', 'x &amp; y', '&', 'x &amp;X y'],
    ['a backslash line break', 'back\\\nslash here', 'here', 'back\\\nslash hereX'],
    ['escaped brackets are editable text', 'escaped \\[not link\\] here', 'here', 'escaped \\[not link\\] hereX'],
    ['other lines of a list', '* one _a_\n* two\n* three', 'two', '* one _a_\n* twoX\n* three'],
    ['a CRLF paragraph', 'first\r\n\r\nsecond para here\r\nmore\r\n', 'here', 'first\r\n\r\nsecond para hereX\r\nmore\r\n'],
    ['no final newline', 'first\n\nlast line', 'last', 'first\n\nlastX line'],
  ])('%s', (_name, body, word, expected) => {
    const session = start(body);
    expect(session.serialize()).toBe(body);
    typeAfter(session, word, 'X');
    expect(session.serialize()).toBe(expected);
  });

  it('a second edit in the same block is measured from the first, so the first stays exact', () => {
    const session = start('an _em_ word and more words');
    typeAfter(session, 'an', 'X');
    expect(session.serialize()).toBe('anX _em_ word and more words');
    typeAfter(session, 'more', 'Y');
    expect(session.serialize()).toBe('anX _em_ word and moreY words');
  });

  it('undo after a write brings the note back byte for byte', () => {
    const session = start('an _em_ word.  Two &amp; three\r\n');
    typeAfter(session, 'word', 'X');
    expect(session.serialize()).toBe('an _em_ wordX.  Two &amp; three\r\n');
    session.editor.commands.undo();
    expect(session.serialize()).toBe('an _em_ word.  Two &amp; three\r\n');
  });

  it('a new block in a CRLF note is written with CRLF', () => {
    const session = start('one\r\n\r\ntwo\r\n');
    const end = session.editor.state.doc.content.size;
    session.editor.chain().insertContentAt(end, '<ul><li><p>a</p></li><li><p>b</p></li></ul>').run();
    const out = session.serialize();
    expect(out.startsWith('one\r\n\r\ntwo\r\n\r\n- a\r\n')).toBe(true);
    expect(out).toContain('- b');
    expect(out.replace(/\r\n/g, '')).not.toContain('\n');
  });
});

describe('a block written whole keeps links and breaks', () => {
  function roundTripEdited(markdown: string): string {
    const element = document.body.appendChild(document.createElement('div'));
    const editor = new Editor({ element, extensions: visualEditorExtensions(), content: markdown });
    editors.push(editor);
    return markdownOf(editor).getMarkdown();
  }

  it.each([
    ['code link', '[`foo`](http://x.com/a)'],
    ['partly code link', '[the `bar` fn](http://y)'],
    ['bold link', '[**b**](http://y)'],
    ['reference', '[the docs][docs]\n\n[docs]: http://e.com/d'],
    ['collapsed reference', '[docs][]\n\n[docs]: http://e.com/d'],
    ['shortcut reference', '[docs]\n\n[docs]: http://e.com/d'],
    ['<br/> with a line end', 'one<br/>\ntwo'],
    ['<br> inside a line', 'one<br>two'],
    ['backslash break', 'one\\\ntwo'],
    ['three-space break', 'one   \ntwo'],
  ])('%s', (_name, markdown) => {
    const out = roundTripEdited(markdown);
    // The definition line is not a node of its own; everything else comes back as written.
    expect(out).toBe(markdown.split('\n\n[docs]:')[0]);
  });

  it('a reference link whose address was changed is written inline', () => {
    const session = start('[the docs][docs] x\n\n[docs]: http://e.com/d');
    session.editor.chain().setTextSelection(after(session, 'the')).extendMarkRange('link').setLink({ href: 'http://other' }).run();
    expect(session.serialize()).toBe('[the docs](http://other) x\n\n[docs]: http://e.com/d');
  });
});

describe('blocks that are not read-only any more', () => {
  it.each([
    ['escaped brackets', 'a \\[b\\] c', false],
    ['inline \\(math\\) is an atom in an editable paragraph', 'where \\(x^2\\) holds', false],
    ['display math opener', '\\[\nx\n\\]', true],
  ])('%s', (_name, body, raw) => {
    const session = start(body);
    expect(session.editor.state.doc.firstChild?.type.name === RAW_SOURCE_NODE).toBe(raw);
  });
});

describe('splice rules', () => {
  it.each([
    ['equal texts', 'abc', 'abc', [{ a: 0, b: 0, len: 3 }]],
    ['one replaced', 'a*b*c', 'a_b_c', [{ a: 0, b: 0, len: 1 }, { a: 2, b: 2, len: 1 }, { a: 4, b: 4, len: 1 }]],
    ['a deletion', 'x & y', 'x &amp; y', [{ a: 0, b: 0, len: 3 }, { a: 3, b: 7, len: 2 }]],
    ['nothing in common', 'ab', 'cd', []],
  ])('aligns: %s', (_name, x, y, runs) => {
    expect(alignTexts(x, y)).toEqual(runs);
  });

  it('gives up lining up texts that differ too much', () => {
    expect(alignTexts('a'.repeat(50), 'b'.repeat(50), 10)).toBeNull();
  });

  it('tries the narrow run first, then widens, then writes the block whole', () => {
    const seen: string[] = [];
    const out = spliceInline('x _a_ y', 'x *a* y', 'x *aZ* y', (c) => {
      seen.push(c);
      return false;
    });
    expect(seen[0]).toBe('x _aZ_ y');
    expect(out).toBe('x *aZ* y');
  });

  it.each([
    ['LF', 'a\nb\n', '\n'],
    ['CRLF', 'a\r\nb\r\n', '\r\n'],
    ['mostly CRLF', 'a\r\nb\r\nc\n', '\r\n'],
    ['no line end', 'a', '\n'],
  ])('line ending of %s', (_name, text, eol) => {
    expect(lineEndingOf(text)).toBe(eol);
  });
});

describe('reading a long note', () => {
  const fixtures = {
    ...import.meta.glob<string>('../../../../tests/fixtures/notes/*.md', { query: '?raw', import: 'default', eager: true }),
    ...import.meta.glob<string>('../../../../tests/fixtures/edit-corpus/*.md', { query: '?raw', import: 'default', eager: true }),
  };

  it('reads many blocks at once into the same nodes as one by one, and writes it back byte for byte', () => {
    const body = Object.values(fixtures)
      .map((t) => t.replace(/^---\n[\s\S]*?\n---\n/, ''))
      .join('\n\n')
      .repeat(2);
    const session = start(body);
    const many = session.editor.state.doc;
    expect(many.childCount).toBeGreaterThan(64);
    const internals = session as unknown as { readNodes(m: string): PmNode[]; blocks: { layout: { blocks: { text: string; raw: boolean }[] } } };
    const mismatched: string[] = [];
    internals.blocks.layout.blocks.forEach((block, i) => {
      if (block.raw || block.text.includes('][') || /^\[[^\]]*\]:/m.test(block.text)) return;
      const one = internals.readNodes(block.text);
      if (one.length !== 1 || !(one[0] as PmNode).eq(many.child(i))) mismatched.push(block.text.slice(0, 40));
    });
    expect(mismatched).toEqual([]);
    expect(session.serialize()).toBe(body);
  });
});
