import { describe, expect, it } from 'vitest';
import { buildPageText } from './pageText';
import { draggedArea, pillPlace, selectionQuote, selectionRects, stepMatch } from './selection';

// Text items as pdf.js gives them: the same word twice on the page, an item of spaces between.
const page = buildPageText(['the cat sat', '   ', 'on the cat mat']);
const spot = (span: number, offset: number) => ({ page: 1, span, offset });

describe('what a selection quotes', () => {
  it.each([
    ['the first "cat"', spot(0, 4), spot(0, 7), 'cat', { quote: 'cat', occurrence: 1 }],
    ['the second "cat" counts the first', spot(2, 7), spot(2, 10), 'cat', { quote: 'cat', occurrence: 2 }],
    ['spaces before the start are dropped', spot(0, 3), spot(0, 7), ' cat', { quote: 'cat', occurrence: 1 }],
    ['across items, runs of spaces become one', spot(0, 8), spot(2, 2), 'sat \n on', { quote: 'sat on', occurrence: 1 }],
    ['an end past the last item runs to the end of the page', spot(2, 11), spot(9, 0), 'mat', { quote: 'mat', occurrence: 1 }],
  ])('%s', (_, start, end, selected, expected) => expect(selectionQuote(page, start, end, selected)).toEqual(expected));

  it.each([
    ['no page text yet', null, spot(0, 0), spot(0, 3), ' the  cat ', { quote: 'the cat', occurrence: 1 }],
    ['an end outside the text items', page, spot(-1, 0), spot(0, 3), 'the', { quote: 'the', occurrence: 1 }],
    ['only spaces', page, spot(1, 0), spot(1, 3), '   ', null],
  ])('falls back to the selected text: %s', (_, text, start, end, selected, expected) => expect(selectionQuote(text, start, end, selected)).toEqual(expected));
});

describe('an area dragged on a page', () => {
  const shown = { width: 200, height: 400 };
  it.each([
    ['dragged down-right', { x0: 20, y0: 40, x1: 120, y1: 240 }, 0, { x: 0.1, y: 0.1, w: 0.5, h: 0.5 }],
    ['dragged up-left is the same box', { x0: 120, y0: 240, x1: 20, y1: 40 }, 0, { x: 0.1, y: 0.1, w: 0.5, h: 0.5 }],
    ['fractions keep four decimals', { x0: 0, y0: 0, x1: 66.66666, y1: 133.3333 }, 0, { x: 0, y: 0, w: 0.3333, h: 0.3333 }],
  ])('%s', (_, drag, rotation, expected) => expect(draggedArea(drag, shown, rotation)).toEqual(expected));

  it('is stored as on the unturned page when the page is shown turned', () => {
    // A box in the top-left corner of a page turned a quarter clockwise is the bottom-left corner of the page itself.
    const r = draggedArea({ x0: 0, y0: 0, x1: 50, y1: 100 }, shown, 90)!;
    expect(r.x).toBe(0);
    expect(r.y + r.h).toBeCloseTo(1);
  });

  it.each([
    { x0: 10, y0: 10, x1: 15, y1: 200 },
    { x0: 10, y0: 10, x1: 200, y1: 17 },
  ])('a box narrower than the least area is no highlight: %o', (drag) => expect(draggedArea(drag, shown, 0)).toBeNull());
});

describe('placing the pill and stepping through matches', () => {
  it.each([
    [{ right: 100, bottom: 50 }, { x: 100, y: 54 }],
    [{ right: -30, bottom: 50 }, { x: 8, y: 54 }], // kept off the left edge
    [{ right: 590, bottom: 50 }, { x: 440, y: 54 }], // room for the pill on the right
    [{ right: 100, bottom: 590 }, { x: 100, y: 564 }], // above the bottom edge
  ])('a selection ending at %o puts the pill at %o', (last, expected) => expect(pillPlace(last, { width: 600, height: 600 })).toEqual(expected));

  it.each([
    [0, 3, false, 1],
    [2, 3, false, 0],
    [0, 3, true, 2],
    [0, 0, false, 0],
  ])('from match %i of %i (back: %s) goes to %i', (active, count, back, expected) => expect(stepMatch(active, count, back)).toBe(expected));
});

describe('the rectangles of a text highlight', () => {
  // Like the browser's DOMRect: the sides are getters on the prototype, not own fields.
  class ClientRect {
    constructor(private readonly x: number, private readonly y: number, private readonly w: number, private readonly h: number) {}
    get left() { return this.x; }
    get top() { return this.y; }
    get right() { return this.x + this.w; }
    get bottom() { return this.y + this.h; }
  }

  it('reads the browser’s rectangles and keeps one per line, as fractions of the page', () => {
    const page = new ClientRect(100, 100, 200, 400);
    const rects = selectionRects([new ClientRect(120, 140, 40, 20), new ClientRect(160, 140, 60, 20), new ClientRect(100, 180, 100, 20)], page);
    expect(rects).toHaveLength(2);
    for (const r of rects) for (const v of Object.values(r)) expect(Number.isFinite(v)).toBe(true);
    expect(rects[0]).toMatchObject({ x: 0.1, y: 0.1 });
    expect(rects[1]).toMatchObject({ x: 0, w: 0.5 });
  });
});
