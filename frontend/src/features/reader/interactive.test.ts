import { describe, expect, it, vi } from 'vitest';
import { markTags, renderedTaskLines, wireTaskBoxes } from './interactive';
import { completeTask, reopenTask } from '../../base/markdown/tasks';

const note = [
  '---',
  'todo:',
  '  - [ ] not a task, front matter',
  '---',
  '- [ ] first',
  '```',
  '- [ ] in code',
  '```',
  '  * [x] second `code`',
  '- [ ] third',
].join('\n');

describe('task boxes of the reading view', () => {
  it('pairs rendered boxes with task lines, skipping front matter and code', () => {
    expect(renderedTaskLines(note)).toEqual([
      { line: 4, text: 'first', done: false },
      { line: 8, text: 'second `code`', done: true },
      { line: 9, text: 'third', done: false },
    ]);
  });

  function rendered(count: number): HTMLElement {
    const root = document.createElement('div');
    root.innerHTML = `<ul>${'<li><input disabled="" type="checkbox"> x</li>'.repeat(count)}</ul>`;
    return root;
  }

  it('enables each box and reports its line, keeping the box as it was until the text changes', () => {
    const root = rendered(3);
    const toggled = vi.fn();
    expect(wireTaskBoxes(root, note, toggled)).toBe(3);
    const boxes = Array.from(root.querySelectorAll('input'));
    expect(boxes.every((b) => !b.disabled)).toBe(true);
    boxes[1]!.click();
    expect(toggled).toHaveBeenCalledWith({ line: 8, text: 'second `code`', done: true }, false);
    expect(boxes[1]!.checked).toBe(false);
  });

  it('leaves the boxes read-only when their count does not match the text', () => {
    const root = rendered(2);
    expect(wireTaskBoxes(root, note, vi.fn())).toBe(0);
    expect(Array.from(root.querySelectorAll('input')).every((b) => b.disabled)).toBe(true);
  });

  it.each([
    ['ticks an open task', (t: string) => completeTask(t, 4, 'first'), '- [x] first'],
    ['clears a done task', (t: string) => reopenTask(t, 8, 'second `code`'), '  * [ ] second `code`'],
    ['refuses a line whose text changed', (t: string) => reopenTask(t, 8, 'other'), '  * [x] second `code`'],
    ['refuses an open task', (t: string) => reopenTask(t, 4, 'first'), '- [ ] first'],
  ])('%s', (_what, change, expectedLine) => {
    const lines = change(note).split('\n');
    expect(lines.filter((l) => l.includes('first') || l.includes('second'))).toContain(expectedLine);
    expect(lines).toHaveLength(10);
  });
});

describe('tags in the reading view', () => {
  it('marks #tags in text, never in code, links or colour codes', () => {
    const root = document.createElement('div');
    root.innerHTML = '<p>Plan #Project/alpha and #fff, a#b <code>#code</code> <a href="x">#link</a></p><p>#next.</p>';
    expect(markTags(root)).toBe(2);
    expect(Array.from(root.querySelectorAll('.tag')).map((t) => [t.textContent, t.getAttribute('data-tag')])).toEqual([
      ['#Project/alpha', 'project/alpha'],
      ['#next', 'next'],
    ]);
    expect(root.querySelector('p')!.textContent).toBe('Plan #Project/alpha and #fff, a#b #code #link');
  });
});
