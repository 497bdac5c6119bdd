import { describe, expect, it } from 'vitest';
import { periodicInitialText, periodicRelPath } from './periodic';

describe('periodic note paths', () => {
  it.each([
    { kind: 'daily', date: [2026, 6, 18], expected: 'Daily/2026-07-18.md' },
    { kind: 'weekly', date: [2027, 0, 1], expected: 'Weekly/2026-W53.md' },
    { kind: 'weekly', date: [2024, 11, 30], expected: 'Weekly/2025-W01.md' },
    { kind: 'weekly', date: [2026, 0, 5], expected: 'Weekly/2026-W02.md' },
    { kind: 'monthly', date: [2026, 0, 31], expected: 'Monthly/2026-01.md' },
  ] as const)('$kind note of $date is $expected', ({ kind, date, expected }) => {
    expect(periodicRelPath(kind, new Date(date[0], date[1], date[2]))).toBe(expected);
  });
  it('starts a note with its name as the title', () => {
    expect(periodicInitialText('Weekly/2026-W53.md')).toBe('# 2026-W53\n\n');
    expect(periodicInitialText('Daily/2026-07-18.md')).toBe('# 2026-07-18\n\n');
  });
});
