// The board's pointer drag: a press becomes a drag once the pointer has moved past the threshold;
// while it lasts a copy of the pressed element follows the pointer, the board scrolls near its
// edges and the host is told where the drop would land; a release there hands the drop to the
// host, Escape or a cancelled pointer ends it with nothing changed. The click that ends a real
// drag is swallowed, so a card dropped does not also open its editor. What a drop does to the
// note is the host's (`boardLogic.ts`).
import { AUTO_SCROLL_EDGE_PX, CLICK_SWALLOW_MS, columnAt, dropIndex, edgeSpeed, pastThreshold, type Rect } from './drag';
import { cardLineY, columnSlot } from './boardLogic';

/** What a press picked up: a card of the board view, a column by its grip, or a calendar chip. */
export type DragSource =
  | { kind: 'card'; column: number; index: number }
  | { kind: 'column'; column: number }
  | { kind: 'chip'; column: number; index: number };

/** Where a drop lands: a text position in a column, a column slot, or a day (null: no due date). */
export type DropTarget = { column: number; index: number } | { slot: number } | { date: string | null };

/** The marker drawn where a drop would land: across a column's cards, or between columns. */
export type DropLine = { column: number; y: number } | { columnSlot: number; x: number };

/** Elements inside a card whose press is their own, never the start of a drag. */
export const INTERACTIVE = 'button, input, a, textarea, select, [role="checkbox"], label';

export interface BoardDragHost {
  /** The board view's scrolling element; null while it does not show. */
  board(): HTMLElement | null;
  /** The text positions of the cards a column shows, in the order they show. */
  shownOrder(column: number): number[];
  /** How many cards the column holds in the note, shown or not. */
  cardCount(column: number): number;
  /** True when the column shows its cards sorted: a card then cannot be reordered within it. */
  sorted(column: number): boolean;
  /** The marker to draw, or null for none. */
  showLine(line: DropLine | null): void;
  drop(source: DragSource, target: DropTarget): void;
}

interface Pending {
  source: DragSource;
  x: number;
  y: number;
  el: HTMLElement;
  active: boolean;
}

export class BoardDrag {
  private drag: Pending | null = null;
  private ghost: HTMLElement | null = null;
  private pointer = { x: 0, y: 0 };
  private columnRects: Rect[] = [];
  private cardRects = new Map<number, Rect[]>();
  private frame = 0;
  private target: DropTarget | null = null;

  constructor(private readonly host: BoardDragHost) {}

  /** A press on a card; one on a control inside the card is left to the control. */
  pressCard(e: PointerEvent, column: number, index: number): void {
    if (e.button !== 0 || (e.target as HTMLElement).closest(INTERACTIVE)) return;
    this.start({ kind: 'card', column, index }, e, e.currentTarget as HTMLElement);
  }

  /** A press on a column's grip: the whole column is what moves. */
  pressGrip(e: PointerEvent, column: number): void {
    if (e.button !== 0) return;
    e.preventDefault();
    this.start({ kind: 'column', column }, e, (e.currentTarget as HTMLElement).closest('.column') as HTMLElement);
  }

  /** A press on a calendar chip, to drop on a day or on the tray of undated cards. */
  pressChip(e: PointerEvent, column: number, index: number): void {
    if (e.button !== 0) return;
    this.start({ kind: 'chip', column, index }, e, e.currentTarget as HTMLElement);
  }

  /** Ends any drag with nothing dropped (the board going away, Escape, a cancelled pointer). */
  readonly abort = (): void => {
    const was = this.drag?.active;
    this.drag = null;
    this.cleanup();
    if (was) swallowClick();
  };

  private start(source: DragSource, e: PointerEvent, el: HTMLElement): void {
    this.drag = { source, x: e.clientX, y: e.clientY, el, active: false };
    window.addEventListener('pointermove', this.onMove);
    window.addEventListener('pointerup', this.onUp);
    window.addEventListener('pointercancel', this.abort);
    window.addEventListener('keydown', this.onKey, true);
  }

  private readonly measure = (): void => {
    const board = this.host.board();
    this.columnRects = [...(board?.querySelectorAll<HTMLElement>('.column-list') ?? [])].map((el) => el.getBoundingClientRect());
    this.cardRects = new Map();
  };

  private cardsOf(column: number): Rect[] {
    let rects = this.cardRects.get(column);
    if (!rects) {
      rects = [...(this.host.board()?.querySelectorAll<HTMLElement>(`[data-col="${column}"] .card`) ?? [])].map((el) => el.getBoundingClientRect());
      this.cardRects.set(column, rects);
    }
    return rects;
  }

  private readonly onMove = (e: PointerEvent): void => {
    const drag = this.drag;
    if (!drag) return;
    this.pointer = { x: e.clientX, y: e.clientY };
    if (!drag.active) {
      if (!pastThreshold(e.clientX - drag.x, e.clientY - drag.y)) return;
      drag.active = true;
      this.measure();
      const rect = drag.el.getBoundingClientRect();
      const ghost = drag.el.cloneNode(true) as HTMLElement;
      Object.assign(ghost.style, { position: 'fixed', pointerEvents: 'none', zIndex: '2000', width: `${rect.width}px`, opacity: '0.85', left: '0', top: '0', margin: '0' });
      ghost.classList.add('drag-ghost');
      document.body.appendChild(ghost);
      this.ghost = ghost;
      window.addEventListener('scroll', this.measure, true);
      window.addEventListener('resize', this.measure);
      this.frame = requestAnimationFrame(this.autoScroll);
    }
    if (this.ghost) this.ghost.style.transform = `translate(${e.clientX + 6}px, ${e.clientY + 6}px)`;
    this.updateTarget();
  };

  private updateTarget(): void {
    const drag = this.drag;
    if (!drag?.active) return;
    const { x, y } = this.pointer;
    const source = drag.source;
    if (source.kind === 'card') {
      const column = columnAt(x, this.columnRects);
      if (column < 0) return;
      if (this.host.sorted(column) && column === source.column) {
        this.setTarget(null, null);
        return;
      }
      const rects = this.cardsOf(column);
      const index = dropIndex(y, rects, this.host.shownOrder(column), this.host.cardCount(column), column === source.column ? source.index : null);
      this.setTarget({ column, index }, { column, y: cardLineY(y, rects, this.columnRects[column]!) });
    } else if (source.kind === 'column') {
      const { slot, lineX } = columnSlot(x, this.columnRects, source.column);
      this.setTarget({ slot }, lineX === null ? null : { columnSlot: slot, x: lineX });
    } else {
      const el = document.elementFromPoint(x, y) as HTMLElement | null;
      const day = el?.closest<HTMLElement>('[data-date]');
      const tray = el?.closest('[data-tray]');
      this.target = day ? { date: day.dataset.date ?? null } : tray ? { date: null } : null;
    }
  }

  private setTarget(target: DropTarget | null, line: DropLine | null): void {
    this.target = target;
    this.host.showLine(line);
  }

  private readonly autoScroll = (): void => {
    const drag = this.drag;
    if (!drag?.active) return;
    const board = this.host.board();
    if (board && drag.source.kind !== 'chip') {
      const r = board.getBoundingClientRect();
      const dx = edgeSpeed(this.pointer.x, r.left, r.right);
      if (dx) board.scrollLeft += dx;
      const target = this.target;
      if (drag.source.kind === 'card' && target && 'column' in target) {
        const list = board.querySelector<HTMLElement>(`[data-col="${target.column}"]`);
        if (list) {
          const lr = list.getBoundingClientRect();
          const y = this.pointer.y;
          const dy = y > lr.top - AUTO_SCROLL_EDGE_PX && y < lr.bottom + AUTO_SCROLL_EDGE_PX ? edgeSpeed(y, lr.top, lr.bottom) : 0;
          if (dy) {
            list.scrollTop += dy;
            this.cardRects.delete(target.column);
          }
        }
      }
      if (dx) this.measure();
    }
    this.frame = requestAnimationFrame(this.autoScroll);
  };

  private readonly onKey = (e: KeyboardEvent): void => {
    if (e.key === 'Escape' && this.drag) {
      e.stopPropagation();
      this.abort();
    }
  };

  private cleanup(): void {
    window.removeEventListener('pointermove', this.onMove);
    window.removeEventListener('pointerup', this.onUp);
    window.removeEventListener('pointercancel', this.abort);
    window.removeEventListener('keydown', this.onKey, true);
    window.removeEventListener('scroll', this.measure, true);
    window.removeEventListener('resize', this.measure);
    cancelAnimationFrame(this.frame);
    this.ghost?.remove();
    this.ghost = null;
    this.setTarget(null, null);
  }

  private readonly onUp = (): void => {
    const drag = this.drag;
    const target = this.target;
    this.drag = null;
    this.cleanup();
    if (!drag?.active) return;
    swallowClick();
    if (!target) return;
    this.host.drop(drag.source, target);
  };
}

/** Swallows the one click the browser sends after a drag's release. */
function swallowClick(): void {
  const swallow = (e: MouseEvent) => {
    e.stopPropagation();
    e.preventDefault();
    window.removeEventListener('click', swallow, true);
  };
  window.addEventListener('click', swallow, true);
  setTimeout(() => window.removeEventListener('click', swallow, true), CLICK_SWALLOW_MS);
}
