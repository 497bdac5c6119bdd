import { describe, expect, it } from 'vitest';
import {
  applyBlocks, clusterLayout, createRange, freeSlot, isPlaced, moveRange, parsePlanLine, railDueCount, readPlan, replace_plan_section, resizeEnd, resizeStart,
  sectionBody, type PlanBlock,
} from './plan';

describe('plan lines', () => {
  it.each([
    { raw: '- [ ] 09:00-10:30 Write', block: { start: '09:00', end: '10:30', title: 'Write', done: false } },
    { raw: '  - [X] 23:00-24:00 Late [[Note|alias]] ', block: { start: '23:00', end: '24:00', title: 'Late [[Note|alias]]', done: true, links: ['Note'] } },
    { raw: '- 09:00-10:30 No box\r', block: { start: '09:00', end: '10:30', title: 'No box', done: false } },
    { raw: '- [ ] 10:00-10:00 Empty span', block: null },
    { raw: '- [ ] 9:00-10:00 One digit', block: null },
    { raw: '- [ ] 23:00-24:30 Past midnight', block: null },
    { raw: '- [ ] 24:00-24:00 Start at 24', block: null },
    { raw: '- [ ] 10:60-11:00 Bad minute', block: null },
    { raw: '- [ ] 10:00-11:00 ', block: null },
  ])('$raw', ({ raw, block }) => {
    const parsed = parsePlanLine(raw, 3);
    if (block === null) expect(parsed).toBeNull();
    else expect(parsed).toMatchObject({ ...block, line: 3 });
  });
});

describe('the plan section', () => {
  it('runs to the next level-1 or level-2 heading, not a level-3 one', () => {
    const text = '# Day\n## Plan\n- [ ] 09:00-10:00 A\n### Sub\n- [ ] 11:00-12:00 B\n## Notes\n- [ ] 13:00-14:00 C\n';
    expect(sectionBody(text)).toBe('- [ ] 09:00-10:00 A\n### Sub\n- [ ] 11:00-12:00 B\n');
    expect(readPlan(text).map((b) => b.title)).toEqual(['A', 'B']);
  });

  it.each([
    { name: 'replaces a body that still holds what was read', text: '# D\n## Plan\nold\n## N\n', expected: 'old\n', next: 'new\n', out: '# D\n## Plan\nnew\n## N\n' },
    { name: 'refuses a body changed elsewhere', text: '# D\n## Plan\nother\n', expected: 'old\n', next: 'new\n', out: null },
    { name: 'adds the section to a note without one', text: '# D\n', expected: '', next: 'x\n', out: '# D\n\n## Plan\nx\n' },
    { name: 'refuses a missing section when something was expected', text: '# D\n', expected: 'x\n', next: 'y\n', out: null },
    { name: 'an empty note gets just the heading and body', text: '', expected: '', next: 'x\n', out: '## Plan\nx\n' },
    { name: 'a heading on the last line gets a break', text: '# D\n## Plan', expected: '', next: 'x\n', out: '# D\n## Plan\nx\n' },
  ])('$name', ({ text, expected, next, out }) => expect(replace_plan_section(text, expected, next)).toBe(out));
});

describe('blocks written back', () => {
  const text = '# D\n\n## Plan\n- 09:00-10:00 First\n  - [ ] 12:00-13:00 Lunch\n## Notes\n';
  const blocks = readPlan(text);
  const add = (start: string, end: string, title: string): PlanBlock => ({ start, end, title, done: false, links: [], line: -1, raw: '' });
  it.each([
    { name: 'ticking a line without a box writes one', change: (b: PlanBlock[]) => [{ ...b[0]!, done: true }, b[1]!], out: '# D\n\n## Plan\n- [x] 09:00-10:00 First\n  - [ ] 12:00-13:00 Lunch\n## Notes\n' },
    { name: 'a new block goes before the first that starts later', change: (b: PlanBlock[]) => [...b, add('10:30', '11:00', 'New')], out: '# D\n\n## Plan\n- 09:00-10:00 First\n- [ ] 10:30-11:00 New\n  - [ ] 12:00-13:00 Lunch\n## Notes\n' },
    { name: 'a late block goes after the last', change: (b: PlanBlock[]) => [...b, add('20:00', '21:00', 'Late')], out: '# D\n\n## Plan\n- 09:00-10:00 First\n  - [ ] 12:00-13:00 Lunch\n- [ ] 20:00-21:00 Late\n## Notes\n' },
    { name: 'a removed block loses its line and moved ones keep their indent', change: (b: PlanBlock[]) => [{ ...b[1]!, start: '14:00', end: '15:00' }], out: '# D\n\n## Plan\n  - [ ] 14:00-15:00 Lunch\n## Notes\n' },
  ])('$name', ({ change, out }) => expect(applyBlocks(text, change(blocks))).toBe(out));

  it('adds the section when the note has none, and keeps CRLF', () => {
    expect(applyBlocks('# D\r\n', [add('09:00', '09:30', 'A')])).toBe('# D\r\n\r\n## Plan\r\n- [ ] 09:00-09:30 A\r\n');
    expect(applyBlocks('', [add('09:00', '09:30', 'A')])).toBe('## Plan\n- [ ] 09:00-09:30 A\n');
  });
});

describe('timeline geometry', () => {
  it('lays overlapping blocks side by side within their cluster only', () => {
    const layout = clusterLayout([
      { start: '09:00', end: '10:00', line: 1 },
      { start: '09:30', end: '10:30', line: 2 },
      { start: '10:00', end: '11:00', line: 3 },
      { start: '12:00', end: '13:00', line: 4 },
    ]);
    expect([0, 1, 2, 3].map((i) => layout.get(i))).toEqual([
      { column: 0, columns: 2 }, { column: 1, columns: 2 }, { column: 0, columns: 2 }, { column: 0, columns: 1 },
    ]);
  });

  it.each([
    { press: 600, pointer: 661, expected: { start: 600, end: 660 } },
    { press: 600, pointer: 602, expected: { start: 600, end: 615 } },
    { press: 1435, pointer: 1440, expected: { start: 1425, end: 1440 } },
    { press: 600, pointer: 540, expected: { start: 540, end: 600 } },
    { press: 600, pointer: 596, expected: { start: 585, end: 600 } },
    { press: 5, pointer: 0, expected: { start: 0, end: 15 } },
  ])('drawing from $press to $pointer', ({ press, pointer, expected }) => expect(createRange(press, pointer)).toEqual(expected));

  it('moves keeping the length inside the day and resizes to at least 15 minutes', () => {
    expect(moveRange(600, 660, 23)).toEqual({ start: 625, end: 685 });
    expect(moveRange(1400, 1430, 100)).toEqual({ start: 1410, end: 1440 });
    expect(moveRange(10, 40, -100)).toEqual({ start: 0, end: 30 });
    expect(resizeStart(600, 598)).toBe(585);
    expect(resizeStart(600, -20)).toBe(0);
    expect(resizeEnd(600, 1500)).toBe(1440);
    expect(resizeEnd(600, 601)).toBe(615);
  });

  it('places a task in the first free half hour from 07:00, else at 23:30', () => {
    expect(freeSlot([{ start: '07:00', end: '07:20' }])).toBe(440);
    const full = Array.from({ length: 34 }, (_, i) => ({ start: `${String(7 + Math.floor(i / 2)).padStart(2, '0')}:${i % 2 ? '30' : '00'}`, end: i === 33 ? '24:00' : `${String(7 + Math.floor((i + 1) / 2)).padStart(2, '0')}:${(i + 1) % 2 ? '30' : '00'}` }));
    expect(freeSlot(full)).toBe(1410);
  });

  it('counts a task as placed by its text and its note link', () => {
    const blocks = readPlan('## Plan\n- [ ] 09:00-09:30 Call  Ann [[Work]]\n');
    expect(isPlaced({ path: '/h/Work.md', text: 'Call Ann' }, blocks)).toBe(true);
    expect(isPlaced({ path: '/h/Home.md', text: 'Call Ann' }, blocks)).toBe(false);
  });
});

describe("the rail's Due Today count", () => {
  it.each([
    [[], 'None'],
    [['2026-03-11', '2026-03-11'], '2'],
    [Array(8).fill('2026-03-02'), '8 overdue'],
    [['2026-03-11', '2026-03-10', '2025-12-31'], '1, 2 overdue'],
  ])('due %j on 2026-03-11: %j', (dues, count) => {
    expect(railDueCount(dues.map((due) => ({ due })), '2026-03-11')).toBe(count);
  });
});
