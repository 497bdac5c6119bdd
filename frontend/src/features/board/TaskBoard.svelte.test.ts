import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import TaskBoard from './TaskBoard.svelte';
import { apply_splices, type Splice } from './ops';

// jsdom has no ResizeObserver; the board only uses it to decide which columns stack.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
} as unknown as typeof ResizeObserver;

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  localStorage.clear();
});

// CRLF line ends, a trailing space and a note without a final newline: what a board must keep.
const BOARD = ['---', 'kanban: true', '---', '# Sprint ', '', '## To Do', '', '### Write tests', '**Due**: 2026-07-01', '', '### Ship it', '', '## Doing', '', '## Done'].join('\r\n');

function show(text: string) {
  const target = document.body.appendChild(document.createElement('div'));
  const edits: Splice[][] = [];
  const props = $state({
    text,
    path: '/notes/Sprint.md',
    onedit: (splices: Splice[]) => {
      edits.push(splices);
      props.text = apply_splices(props.text, splices);
    },
    onundo: () => undefined,
    onarchivetofile: () => undefined,
    onopenarchive: () => undefined,
  });
  const instance = mount(TaskBoard, { target, props });
  cleanup.push(() => unmount(instance));
  flushSync();
  return { target, props, edits };
}

const tabButton = (root: Element, label: string) => [...root.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent?.trim() === label)!;
const cardEl = (root: Element, title: string) => root.querySelector<HTMLElement>(`.card[data-card-title="${title}"]`)!;

describe('the board screen', () => {
  it('opening the board and looking through its views never edits the note', () => {
    const { target, props, edits } = show(BOARD);
    expect(target.querySelectorAll('.card')).toHaveLength(2);
    for (const view of ['List', 'Calendar', 'Task Board']) {
      tabButton(target, view).click();
      flushSync();
    }
    expect(edits).toEqual([]);
    expect(props.text).toBe(BOARD);
  });

  it('a card moved with "]" and back with "[" changes only its own lines, keeping the line ends and the rest of the note', () => {
    const { target, props, edits } = show(BOARD);
    cardEl(target, 'Ship it').dispatchEvent(new KeyboardEvent('keydown', { key: ']', bubbles: true }));
    flushSync();
    expect(edits).toHaveLength(1);
    expect(props.text).toContain('## Doing\r\n\r\n### Ship it');
    expect(props.text).not.toMatch(/[^\r]\n/);
    cardEl(target, 'Ship it').dispatchEvent(new KeyboardEvent('keydown', { key: '[', bubbles: true }));
    flushSync();
    // Back at the same place in its column, which is the top: only the two cards swapped.
    expect(props.text).toBe(BOARD.replace('### Write tests\r\n**Due**: 2026-07-01\r\n\r\n### Ship it\r\n', '### Ship it\r\n\r\n### Write tests\r\n**Due**: 2026-07-01\r\n'));
  });
});
