import { describe, expect, it } from 'vitest';
import { applyChange, entries, formatEntry, newId, noteHeader, noteText, parseNote, type AnnotationEntry } from './annotations';
import { buildPageText, findMatches, findOccurrence, mergeLineBoxes, occurrenceAt, rotateRect, toPageFraction, unrotateRect } from './pageText';

const entry = (over: Partial<AnnotationEntry> = {}): AnnotationEntry => ({
  id: 'abc123',
  page: 2,
  color: 'yellow',
  style: 'highlight',
  quote: 'the quick fox',
  occurrence: 1,
  rects: [],
  comment: '',
  rect: null,
  ...over,
});

const HEADER = '# Annotations: paper.pdf\n\nSource: paper.pdf (same folder)\n\n';

describe('the annotations note', () => {
  it('a new note starts with the header byte for byte and then the entry', () => {
    expect(noteHeader('paper.pdf')).toBe(HEADER);
    expect(applyChange('', { kind: 'add', entry: entry() }, 'paper.pdf')).toBe(`${HEADER}## [p2] yellow (abc123)\n> the quick fox\n`);
  });

  it('writes every field in its place, four decimals, and the comment after a blank line', () => {
    const text = formatEntry(
      entry({ style: 'underline', occurrence: 2, rects: [{ x: 0.1, y: 0.25, w: 0.5, h: 0.03333 }, { x: 0, y: 1, w: 1, h: 0 }], comment: 'Line one\n\nLine two  ' }),
      '\n',
    );
    expect(text).toBe(
      '## [p2] yellow (abc123)\n> the quick fox\noccurrence: 2\nrects: 0.1000 0.2500 0.5000 0.0333; 0.0000 1.0000 1.0000 0.0000\nstyle: underline\n\nLine one\n\nLine two',
    );
    expect(formatEntry(entry({ style: 'area', quote: '', rect: { x: 0.5, y: 0.5, w: 0.25, h: 0.125 } }), '\n')).toBe(
      '## [p2] yellow (abc123)\nstyle: area\nrect: 0.5000 0.5000 0.2500 0.1250',
    );
  });

  it('wraps quotes at 80 characters, keeping a longer word whole, and reads them back joined', () => {
    const long = 'x'.repeat(90);
    const quote = `${'word '.repeat(20).trim()} ${long} end`;
    const text = formatEntry(entry({ quote }), '\n');
    const quoteLines = text.split('\n').filter((l) => l.startsWith('> '));
    expect(quoteLines.map((l) => l.length - 2)).toEqual([79, 19, 90, 3]);
    expect(entries(parseNote(text))[0]!.quote).toBe(quote);
  });

  it.each<[string, string, Partial<AnnotationEntry> | null]>([
    ['a plain entry', '## [p3] blue (a1b2c3)\n> some  text\n> more\n', { page: 3, color: 'blue', quote: 'some text more' }],
    ['a bare ">" is an empty quote line', '## [p1] green (zzzzzz)\n> a\n>\n> b\n', { quote: 'a b' }],
    ['an unknown colour reads as yellow', '## [p1] purple (aaaaaa)\n> q\n', { color: 'yellow' }],
    ['an unknown style reads as highlight', '## [p1] blue (aaaaaa)\n> q\nstyle: wavy\n', { style: 'highlight' }],
    ['fields in any order, area values clamped', '## [p1] blue (aaaaaa)\nrect: -1 0.5 2 0.25\nstyle: area\n', { style: 'area', quote: '', rect: { x: 0, y: 0.5, w: 1, h: 0.25 } }],
    ['a comment after blank lines, trailing spaces gone', '## [p1] blue (aaaaaa)\n> q\n\n\nnote  \nmore\n\n', { comment: 'note\nmore' }],
    ['an escaped heading line in a comment loses its backslash', '## [p1] blue (aaaaaa)\n> q\n\n\\## [p9] keep\n', { comment: '## [p9] keep' }],
    ['a repeated field ends the fields', '## [p1] blue (aaaaaa)\n> q\noccurrence: 2\noccurrence: 3\n', { occurrence: 2, comment: 'occurrence: 3' }],
    ['a bad heading is opaque', '## [p1] blue (ABCDEF)\n> q\n', null],
    ['page zero is opaque', '## [p0] blue (aaaaaa)\n> q\n', null],
    ['an empty quote that is no area is opaque', '## [p1] blue (aaaaaa)\n\ncomment\n', null],
    ['an area without a rect is opaque', '## [p1] blue (aaaaaa)\nstyle: area\n', null],
  ])('reads %s', (_, text, expected) => {
    const note = parseNote(`# Head\n\n${text}`);
    expect(note.chunks).toHaveLength(1);
    if (expected === null) expect(note.chunks[0]!.kind).toBe('opaque');
    else expect(entries(note)[0]).toMatchObject(expected);
  });

  it('keeps the preamble, opaque chunks and every line break byte for byte through rewrites', () => {
    const text =
      'Intro kept  \r\n\r\n## [p1] blue (aaaaaa)\r\n> first\r\n\r\n\r\n## [pX] hand-written\r\nnot an entry\r\n\r\n## [p2] green (bbbbbb)\r\n> second\r\n\r\nold comment\r\n';
    expect(noteText(parseNote(text))).toBe(text);
    const updated = applyChange(text, { kind: 'update', entry: { ...entries(parseNote(text))[1]!, comment: 'new\n## [p5] looks like a heading' } }, 'x.pdf');
    expect(updated).toBe(
      'Intro kept  \r\n\r\n## [p1] blue (aaaaaa)\r\n> first\r\n\r\n\r\n## [pX] hand-written\r\nnot an entry\r\n\r\n## [p2] green (bbbbbb)\r\n> second\r\n\r\nnew\r\n\\## [p5] looks like a heading\r\n',
    );
    expect(entries(parseNote(updated))[1]!.comment).toBe('new\n## [p5] looks like a heading');
    const deleted = applyChange(updated, { kind: 'delete', id: 'aaaaaa' }, 'x.pdf');
    expect(deleted).toBe('Intro kept  \r\n\r\n## [pX] hand-written\r\nnot an entry\r\n\r\n## [p2] green (bbbbbb)\r\n> second\r\n\r\nnew\r\n\\## [p5] looks like a heading\r\n');
    expect(applyChange(text, { kind: 'delete', id: 'cccccc' }, 'x.pdf')).toBe(text);
  });

  it.each([
    ['no final line break', 'Notes', 'Notes\n\n'],
    ['one final line break', 'Notes\n', 'Notes\n\n'],
    ['a blank line at the end', 'Notes\n\n', 'Notes\n\n'],
    ['CRLF text', 'Notes\r\n', 'Notes\r\n\r\n'],
  ])('appends after %s', (_, text, lead) => {
    const eol = text.includes('\r\n') ? '\r\n' : '\n';
    expect(applyChange(text, { kind: 'add', entry: entry() }, 'p.pdf')).toBe(`${lead}## [p2] yellow (abc123)${eol}> the quick fox${eol}`);
  });

  it('new ids are six lower-case hex characters', () => {
    expect(newId(() => new Uint8Array([0, 171, 255]))).toBe('00abff');
    expect(newId()).toMatch(/^[0-9a-f]{6}$/);
  });
});

describe('anchoring and finding', () => {
  it('joins items with whitespace runs as one space and maps every character back', () => {
    const page = buildPageText(['  Hello', '  ', 'wor', 'ld\n', 'e\u0301t\u00e9 ']);
    expect(page.text).toBe('Hello world e\u0301t\u00e9');
    expect(page.map[6]).toEqual({ item: 2, offset: 0 });
    expect(page.map[5]).toEqual({ item: 1, offset: 0 });
    expect(page.map[13]).toEqual({ item: 4, offset: 1 });
  });

  it('anchors a quote that occurs three times at the occurrence it was made at', () => {
    const text = 'cat and cat and cat';
    const second = findOccurrence(text, 'cat', 2);
    expect(second).toBe(8);
    expect(occurrenceAt(text, 'cat', 8)).toBe(2);
    expect(occurrenceAt(text, 'dog', 3)).toBe(1);
    expect(findOccurrence(text, 'cat', 4)).toBe(-1);
  });

  it('finds the lower-cased query once per item that holds it', () => {
    expect(findMatches([['Alpha beta', 'BETA'], undefined, ['alphabet']], 'Bet')).toEqual([
      { page: 1, item: 0 },
      { page: 1, item: 1 },
      { page: 3, item: 0 },
    ]);
    expect(findMatches([['a']], '')).toEqual([]);
  });

  it('merges boxes of one line and keeps other lines apart', () => {
    const boxes = [
      { left: 10, top: 100, right: 50, bottom: 110 },
      { left: 52, top: 104, right: 90, bottom: 112 },
      { left: 10, top: 109, right: 40, bottom: 120 },
      { left: 0, top: 0, right: 0, bottom: 5 },
    ];
    expect(mergeLineBoxes(boxes)).toEqual([
      { left: 10, top: 100, right: 90, bottom: 112 },
      { left: 10, top: 109, right: 40, bottom: 120 },
    ]);
  });

  it('turns client boxes into clamped page fractions to four decimals', () => {
    const page = { left: 100, top: 50, right: 400, bottom: 450 };
    expect(toPageFraction({ left: 130, top: 90, right: 250, bottom: 97 }, page)).toEqual({ x: 0.1, y: 0.1, w: 0.4, h: 0.0175 });
    expect(toPageFraction({ left: 50, top: 440, right: 420, bottom: 470 }, page)).toEqual({ x: 0, y: 0.975, w: 1, h: 0.025 });
  });

  it.each([90, 180, 270, 0])('an area drawn on a page turned %i degrees is stored unturned and drawn back in place', (rotation) => {
    const shown = { x: 0.1, y: 0.2, w: 0.3, h: 0.15 };
    const stored = unrotateRect(shown, rotation);
    const back = rotateRect(stored, rotation);
    for (const k of ['x', 'y', 'w', 'h'] as const) expect(back[k]).toBeCloseTo(shown[k], 10);
  });

  it('a 90-degree turn maps the shown top-right corner to the unturned top-left', () => {
    const r = unrotateRect({ x: 0.9, y: 0, w: 0.1, h: 0.2 }, 90);
    expect([r.x, r.y, r.w, r.h].map((v) => Math.round(v * 1e6) / 1e6 + 0)).toEqual([0, 0, 0.2, 0.1]);
  });
});
