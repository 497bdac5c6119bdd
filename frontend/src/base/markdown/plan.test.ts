import { describe, expect, it } from 'vitest';
import { parsePlan, parsePlanLine } from './plan';

describe('parsePlanLine', () => {
  it.each([
    ['- [ ] 09:00-10:00 Standup', { start: 540, end: 600, title: 'Standup', done: false, links: [] }],
    ['  - [X] 23:30-24:00 Wind down', { start: 1410, end: 1440, title: 'Wind down', done: true, links: [] }],
    ['- 07:05-07:35 Call [[Ann|Anna]] about [[Budget]]', { start: 425, end: 455, title: 'Call [[Ann|Anna]] about [[Budget]]', done: false, links: ['Ann', 'Budget'] }],
  ])('%j is a block', (line, expected) => {
    expect(parsePlanLine(line, 3)).toMatchObject({ ...expected, line: 3, raw: line });
  });

  it.each(['- [ ] 24:00-24:30 late', '- [ ] 09:60-10:00 x', '- [ ] 09:00-24:01 x', '- [ ] 09:00-10:00 ', '- [ ] 9:00-10:00 x', '* [ ] 09:00-10:00 x'])(
    '%j is not a block',
    (line) => {
      expect(parsePlanLine(line, 0)).toBeNull();
    },
  );
});

describe('parsePlan', () => {
  it('reads only the lines between "## Plan" and the next level-1 or level-2 heading', () => {
    const text = [
      '# 2026-07-18',
      '- [ ] 08:00-09:00 Not in the plan',
      '## Plan\r',
      '- [ ] 09:00-10:00 Standup',
      '### Detail',
      '- [x] 10:00-11:00 Review',
      '## Notes',
      '- [ ] 12:00-13:00 Lunch',
    ].join('\n');
    expect(parsePlan(text).map((b) => [b.line, b.title])).toEqual([
      [3, 'Standup'],
      [5, 'Review'],
    ]);
    expect(parsePlan('no plan here')).toEqual([]);
  });
});
