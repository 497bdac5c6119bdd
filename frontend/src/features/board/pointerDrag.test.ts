// The board's pointer drag over a small board in the page: two columns side by side, three cards
// in the first and one in the second, each with a fixed box.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BoardDrag, type BoardDragHost, type DragSource, type DropLine, type DropTarget } from './pointerDrag';
import { AUTO_SCROLL_MAX_PX, CLICK_SWALLOW_MS, DRAG_THRESHOLD_PX } from './drag';

function box(el: Element, left: number, top: number, right: number, bottom: number) {
  el.getBoundingClientRect = () => ({ left, top, right, bottom, width: right - left, height: bottom - top, x: left, y: top, toJSON: () => ({}) });
}

let board: HTMLElement;
let drops: { source: DragSource; target: DropTarget }[];
let lines: (DropLine | null)[];
let sorted: Set<number>;
let frames: FrameRequestCallback[];
let drags: BoardDrag;

function makeBoard(): HTMLElement {
  const el = document.createElement('div');
  box(el, 0, 0, 1000, 600);
  let scrollLeft = 0;
  Object.defineProperty(el, 'scrollLeft', { get: () => scrollLeft, set: (v: number) => (scrollLeft = v) });
  const columns: [number, [number, number][]][] = [
    [0, [[10, 50], [60, 100], [110, 150]]],
    [1, [[10, 50]]],
  ];
  for (const [c, cards] of columns) {
    const section = document.createElement('section');
    section.className = 'column';
    const grip = document.createElement('span');
    grip.className = 'grip';
    section.append(grip);
    const list = document.createElement('div');
    list.className = 'column-list';
    list.dataset.col = String(c);
    box(list, 200 + c * 250, 0, 400 + c * 250, 500);
    for (const [top, bottom] of cards) {
      const card = document.createElement('div');
      card.className = 'card';
      card.innerHTML = '<span class="title">Card</span><button type="button">⋯</button>';
      box(card, 200 + c * 250, top, 400 + c * 250, bottom);
      list.append(card);
    }
    section.append(list);
    el.append(section);
  }
  document.body.append(el);
  return el;
}

const cardEl = (column: number, index: number) => board.querySelectorAll<HTMLElement>(`[data-col="${column}"] .card`)[index]!;

/** A press as the board's elements hand it over: on `target`, inside the element that listens. */
function press(target: Element, currentTarget: Element, x: number, y: number, button = 0) {
  return { button, target, currentTarget, clientX: x, clientY: y, preventDefault: () => {} } as unknown as PointerEvent;
}
const move = (x: number, y: number) => window.dispatchEvent(new MouseEvent('pointermove', { clientX: x, clientY: y }));
const release = () => window.dispatchEvent(new MouseEvent('pointerup'));
/** True when a click on the page reached it (a drag's release swallows one). */
function clickReaches(): boolean {
  let reached = false;
  const seen = () => (reached = true);
  document.body.addEventListener('click', seen);
  document.body.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  document.body.removeEventListener('click', seen);
  return reached;
}
const ghosts = () => document.querySelectorAll('.drag-ghost').length;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout'] });
  board = makeBoard();
  drops = [];
  lines = [];
  sorted = new Set();
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => (frames = []));
  const host: BoardDragHost = {
    board: () => board,
    shownOrder: (column) => [...board.querySelectorAll(`[data-col="${column}"] .card`)].map((_, i) => i),
    cardCount: (column) => board.querySelectorAll(`[data-col="${column}"] .card`).length,
    sorted: (column) => sorted.has(column),
    showLine: (line) => lines.push(line),
    drop: (source, target) => drops.push({ source, target }),
  };
  drags = new BoardDrag(host);
});
afterEach(() => {
  drags.abort();
  // A swallowed click that never came stops waiting after its time.
  vi.advanceTimersByTime(CLICK_SWALLOW_MS);
  vi.useRealTimers();
  board.remove();
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

describe('dragging a card', () => {
  it.each([
    ['into the other column, below its card', 0, 0, [560, 80], { column: 1, index: 1 }],
    ['into the other column, above its card', 0, 2, [560, 5], { column: 1, index: 0 }],
    ['down its own column, past the next card', 0, 0, [300, 90], { column: 0, index: 1 }],
    ['to the end of its own column', 0, 0, [300, 400], { column: 0, index: 2 }],
    ['from the second column to the top of the first', 1, 0, [300, 5], { column: 0, index: 0 }],
  ] as const)('%s: the drop names the text position it lands on', (_case, column, index, [x, y], target) => {
    const el = cardEl(column, index);
    drags.pressCard(press(el.querySelector('.title')!, el, 300 + column * 250, 20), column, index);
    move(x, y);
    expect(ghosts()).toBe(1);
    expect(lines.at(-1)).toMatchObject({ column: target.column });
    release();
    expect(drops).toEqual([{ source: { kind: 'card', column, index }, target }]);
    expect(ghosts()).toBe(0);
    expect(lines.at(-1)).toBeNull();
  });

  it('a press that moves less than the threshold is a click: nothing drops and the click goes through', () => {
    const el = cardEl(0, 0);
    drags.pressCard(press(el, el, 300, 20), 0, 0);
    move(300 + DRAG_THRESHOLD_PX - 1, 20);
    release();
    expect(drops).toEqual([]);
    expect(ghosts()).toBe(0);
    expect(clickReaches()).toBe(true);
  });

  it("a press on a card's own control, or with another button, starts no drag", () => {
    const el = cardEl(0, 0);
    drags.pressCard(press(el.querySelector('button')!, el, 300, 20), 0, 0);
    drags.pressCard(press(el, el, 300, 20, 2), 0, 0);
    move(560, 80);
    release();
    expect(drops).toEqual([]);
    expect(ghosts()).toBe(0);
  });

  it('a click that never follows the release is not waited for: a later one goes through', () => {
    const el = cardEl(0, 0);
    drags.pressCard(press(el, el, 300, 20), 0, 0);
    move(560, 80);
    release();
    vi.advanceTimersByTime(CLICK_SWALLOW_MS);
    expect(clickReaches()).toBe(true);
  });

  it('the release after a real drag swallows exactly one click, and the drag is over', () => {
    const el = cardEl(0, 0);
    drags.pressCard(press(el, el, 300, 20), 0, 0);
    move(560, 80);
    release();
    expect(clickReaches()).toBe(false);
    expect(clickReaches()).toBe(true);
    move(300, 400);
    release();
    expect(drops).toHaveLength(1);
  });

  it('a column that shows its cards sorted takes no reordering from itself, but a card from elsewhere', () => {
    sorted.add(0);
    const own = cardEl(0, 0);
    drags.pressCard(press(own, own, 300, 20), 0, 0);
    move(300, 400);
    expect(lines.at(-1)).toBeNull();
    release();
    const other = cardEl(1, 0);
    drags.pressCard(press(other, other, 550, 20), 1, 0);
    move(300, 400);
    release();
    expect(drops).toEqual([{ source: { kind: 'card', column: 1, index: 0 }, target: { column: 0, index: 3 } }]);
  });

  it.each([
    ['Escape', () => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))],
    ['a cancelled pointer', () => window.dispatchEvent(new MouseEvent('pointercancel'))],
  ])('%s ends the drag with nothing dropped', (_case, end) => {
    let escapeSeen = false;
    const seen = (e: KeyboardEvent) => (escapeSeen ||= e.key === 'Escape');
    document.body.addEventListener('keydown', seen);
    const el = cardEl(0, 0);
    drags.pressCard(press(el, el, 300, 20), 0, 0);
    move(560, 80);
    end();
    release();
    document.body.removeEventListener('keydown', seen);
    expect(drops).toEqual([]);
    expect(ghosts()).toBe(0);
    expect(lines.at(-1)).toBeNull();
    // Escape is the drag's alone: the board's other keys never hear it.
    expect(escapeSeen).toBe(false);
  });

  it('near the board edge the board scrolls on each frame while the drag lasts', () => {
    const el = cardEl(0, 0);
    drags.pressCard(press(el, el, 300, 20), 0, 0);
    move(995, 80);
    frames.shift()!(0);
    expect(board.scrollLeft).toBeGreaterThan(0);
    expect(board.scrollLeft).toBeLessThanOrEqual(AUTO_SCROLL_MAX_PX);
    release();
    expect(frames).toEqual([]);
  });
});

describe('dragging a column by its grip', () => {
  it.each([
    ['past the other column: a line shows where it goes', [700, 100], 1, true],
    ['back over its own place: no line, and the drop names its own slot', [210, 100], 0, false],
  ] as const)('%s', (_case, [x, y], slot, lineShown) => {
    const grip = board.querySelector('.grip')!;
    drags.pressGrip(press(grip, grip, 300, 5), 0);
    move(x, y);
    expect(ghosts()).toBe(1);
    expect(lines.at(-1) !== null).toBe(lineShown);
    release();
    expect(drops).toEqual([{ source: { kind: 'column', column: 0 }, target: { slot } }]);
  });
});

describe('dragging a calendar chip', () => {
  it.each([
    ['onto a day', '<div data-date="2026-05-04"><span id="at"></span></div>', { date: '2026-05-04' }],
    ['onto the tray of undated cards', '<aside data-tray><span id="at"></span></aside>', { date: null }],
    ['anywhere else', '<p><span id="at"></span></p>', null],
  ])('%s', (_case, html, target) => {
    const calendar = document.createElement('div');
    calendar.innerHTML = html;
    document.body.append(calendar);
    document.elementFromPoint = () => calendar.querySelector('#at');
    const chip = document.createElement('button');
    calendar.append(chip);
    box(chip, 0, 0, 40, 20);
    drags.pressChip(press(chip, chip, 10, 10), 1, 0);
    move(100, 100);
    release();
    expect(drops).toEqual(target ? [{ source: { kind: 'chip', column: 1, index: 0 }, target }] : []);
  });
});
