// What the board screen decides before it edits the note: keyboard moves, rescheduling from the
// calendar, where a dragged column or card would land, and the cards of the calendar. Each answer
// is splices for the host plus the words to say; the screen only reads the pointer and the keys.
import { isValidDate, type BoardCard, type BoardModel } from './parse';
import { moveCard, moveColumn, setField, type Splice } from './ops';
import type { Rect } from './drag';

export interface BoardEdit {
  splices: Splice[];
  /** The undo toast's text (none for a keyboard move). */
  toast?: string;
  /** What a screen reader hears once the edit is made. */
  announce?: string;
}

/**
 * A card moved with the keyboard: Alt+Up and Alt+Down within its column, "[" and "]" to the same
 * place in the column before or after (or its end). Null for other keys and at the edges.
 */
export function keyboardMove(model: BoardModel, column: number, index: number, key: string, alt: boolean): BoardEdit | null {
  const col = model.columns[column];
  if (!col?.cards[index]) return null;
  if (alt && (key === 'ArrowUp' || key === 'ArrowDown')) {
    const to = key === 'ArrowUp' ? index - 1 : index + 1;
    if (to < 0 || to >= col.cards.length) return null;
    return { splices: moveCard(model, column, index, column, to), announce: `Moved card ${key === 'ArrowUp' ? 'up' : 'down'} in ${col.title}` };
  }
  if (key === '[' || key === ']') {
    const target = column + (key === '[' ? -1 : 1);
    const dest = model.columns[target];
    if (!dest) return null;
    return { splices: moveCard(model, column, index, target, Math.min(index, dest.cards.length)), announce: `Moved card to ${dest.title}` };
  }
  return null;
}

/** A card dropped on a calendar day (or on the unscheduled tray: null). Null when nothing changes. */
export function rescheduleCard(model: BoardModel, column: number, index: number, date: string | null): BoardEdit | null {
  const card = model.columns[column]?.cards[index];
  if (!card) return null;
  if (date === null) return card.due ? { splices: setField(model, card, 'Due', null), toast: 'Card unscheduled' } : null;
  return card.due === date ? null : { splices: setField(model, card, 'Due', date), toast: 'Card rescheduled' };
}

/** A card dropped into a column at a place in its note order. */
export function dropCard(model: BoardModel, from: { column: number; index: number }, to: { column: number; index: number }): BoardEdit {
  return { splices: moveCard(model, from.column, from.index, to.column, to.index), toast: 'Card moved', announce: `Card moved to ${model.columns[to.column]!.title}` };
}

export function dropColumn(model: BoardModel, column: number, slot: number): BoardEdit {
  return { splices: moveColumn(model, column, slot), toast: 'Column moved' };
}

/**
 * Where a dragged column would go, from the pointer's x over the columns' boxes: the slot among
 * the other columns, and the x of the line that shows it (null where it would not move).
 */
export function columnSlot(x: number, columns: readonly Rect[], dragged: number): { slot: number; lineX: number | null } {
  const before = columns.filter((r) => (r.left + r.right) / 2 <= x).length;
  const slot = before > dragged ? before - 1 : before;
  if (slot === dragged || columns.length === 0) return { slot, lineX: null };
  return { slot, lineX: before < columns.length ? columns[before]!.left - 6 : columns[columns.length - 1]!.right + 6 };
}

/** The y (from the column's top) of the line that shows where a dragged card would go. */
export function cardLineY(y: number, cards: readonly Rect[], column: Rect): number {
  const gap = cards.filter((r) => (r.top + r.bottom) / 2 <= y).length;
  const lineY = gap === 0 ? (cards[0]?.top ?? column.top + 8) - 4 : cards[gap - 1]!.bottom + 4;
  return lineY - column.top;
}

export interface PlacedCard {
  column: number;
  index: number;
  card: BoardCard;
}

/** The shown cards with a valid due date, by day (in board order), and those without one. */
export function calendarCards(model: BoardModel, shown: (card: BoardCard) => boolean): { dated: Map<string, PlacedCard[]>; unscheduled: PlacedCard[] } {
  const dated = new Map<string, PlacedCard[]>();
  const unscheduled: PlacedCard[] = [];
  model.columns.forEach((col, column) =>
    col.cards.forEach((card, index) => {
      if (!shown(card)) return;
      if (!isValidDate(card.due)) {
        unscheduled.push({ column, index, card });
        return;
      }
      const list = dated.get(card.due) ?? [];
      list.push({ column, index, card });
      dated.set(card.due, list);
    }),
  );
  return { dated, unscheduled };
}

/** The share of a card's checklist that is done, in whole percent. */
export function checklistPercent(card: BoardCard): number {
  return card.subtasks.length === 0 ? 0 : Math.round((card.subtasks.filter((s) => s.done).length / card.subtasks.length) * 100);
}
