import { describe, expect, it } from 'vitest';
import { FocusTimer, PRESETS, pillText, presetUsable, recapButtons, recapText, rhythmError, type FocusConfig } from './timer';
import { appendEntry, logEntry } from './log';
import { parseFocusLog } from '../home/home';

const M = 60_000;
const meta = { name: '', goal: '', scopePath: null, scopeFolder: null };

describe('FocusTimer.sync', () => {
  const cases: { name: string; config: FocusConfig; at: number; expected: Partial<ReturnType<FocusTimer['snapshot']>> }[] = [
    { name: 'inside the first round', config: PRESETS.classic.config, at: 10 * M, expected: { phase: 'round', round: 1, roundsCompleted: 0, remainingMs: 15 * M, focusedMs: 10 * M } },
    { name: 'into the first break', config: PRESETS.classic.config, at: 27 * M, expected: { phase: 'break', roundsCompleted: 1, isLongBreak: false, remainingMs: 3 * M, focusedMs: 25 * M } },
    { name: 'a long break after the fourth round', config: PRESETS.classic.config, at: 4 * 25 * M + 3 * 5 * M + M, expected: { phase: 'break', roundsCompleted: 4, isLongBreak: true, remainingMs: 14 * M } },
    { name: 'round numbers wrap after a cycle', config: PRESETS.classic.config, at: 4 * 25 * M + 3 * 5 * M + 15 * M + M, expected: { phase: 'round', round: 1, roundsCompleted: 4 } },
    { name: 'a 0-minute break passes at once', config: { roundMs: 10 * M, breakMs: 0, longBreakMs: 0, roundsPerCycle: 4 }, at: 10 * M, expected: { phase: 'round', round: 2, roundsCompleted: 1 } },
    { name: 'one round per cycle makes every break long', config: { roundMs: 10 * M, breakMs: 2 * M, longBreakMs: 7 * M, roundsPerCycle: 1 }, at: 21 * M, expected: { phase: 'round', round: 1, roundsCompleted: 1, remainingMs: 6 * M } },
  ];
  it.each(cases)('$name', ({ config, at, expected }) => {
    const t = new FocusTimer();
    t.start('custom', config, meta, 0);
    t.sync(at);
    expect(t.snapshot(at)).toMatchObject(expected);
  });

  it('counts the running part of a round when ended', () => {
    const t = new FocusTimer();
    t.start('classic', PRESETS.classic.config, { ...meta, name: 'Sprint', goal: 'intro', scopePath: '/h/Draft.md' }, 0);
    t.parked.push('a', 'b');
    t.sync(40 * M);
    t.end(40 * M);
    const s = t.snapshot(40 * M);
    expect(s).toMatchObject({ phase: 'end', active: false, roundsCompleted: 1, focusedMs: 35 * M, remainingMs: 0 });
    expect(recapText(s)).toBe('Sprint. Goal: intro. 1 round, 35 minutes of focus. You parked 2 thoughts. Stopped early some days? That counts too.');
    expect(recapButtons(s)).toEqual(['Open Tasks', 'Return to Note']);
    expect(logEntry(s, new Date(2026, 6, 18, 9, 5))).toBe('## 2026-07-18 09:05 - Sprint\n- Goal: intro\n- Rounds: 1 (35 min focused)\n- Parked: 2\n- Note: [[Draft]]\n');
  });

  it.each([
    { s: { parkedCount: 0, scopePath: null }, buttons: ['Done'] },
    { s: { parkedCount: 1, scopePath: null }, buttons: ['Open Tasks', 'Close'] },
    { s: { parkedCount: 0, scopePath: '/n.md' }, buttons: ['Return to Note', 'Close'] },
  ])('recap buttons for $s', ({ s, buttons }) => expect(recapButtons(s as never)).toEqual(buttons));

  it('words the pill by phase', () => {
    expect(pillText({ phase: 'round', isLongBreak: false, remainingMs: 61_000, name: 'Write' } as never)).toBe('Write - Focus, 2 min');
    expect(pillText({ phase: 'break', isLongBreak: true, remainingMs: 60_000, name: '' } as never)).toBe('Long break, 1 min');
  });
});

describe('custom rhythms', () => {
  const ok = { focus: '25', break: '5', longBreak: '15', rounds: '4', saveAsPreset: false, presetName: '' };
  it.each([
    { change: {}, error: null },
    { change: { focus: '0' }, error: 'Focus minutes must be a whole number from 1 to 180.' },
    { change: { focus: '2.5', break: '-1' }, error: 'Focus minutes must be a whole number from 1 to 180.' },
    { change: { break: '61' }, error: 'Break minutes must be a whole number from 0 to 60.' },
    { change: { break: '0', longBreak: '91' }, error: 'Long break minutes must be a whole number from 0 to 90.' },
    { change: { rounds: '13' }, error: 'Rounds per long break must be a whole number from 1 to 12.' },
    { change: { saveAsPreset: true, presetName: '  ' }, error: 'Enter a name to save this rhythm as a preset.' },
  ])('$change', ({ change, error }) => expect(rhythmError({ ...ok, ...change })).toBe(error));

  it.each([
    { config: { roundMs: 0, breakMs: 0, longBreakMs: 0, roundsPerCycle: 1 }, usable: false },
    { config: { roundMs: M, breakMs: -1, longBreakMs: 0, roundsPerCycle: 1 }, usable: false },
    { config: { roundMs: M, breakMs: 0, longBreakMs: NaN, roundsPerCycle: 1 }, usable: false },
    { config: { roundMs: M, breakMs: 0, longBreakMs: 0, roundsPerCycle: 0 }, usable: false },
    { config: { roundMs: M, breakMs: 0, longBreakMs: 0, roundsPerCycle: 1 }, usable: true },
  ])('stored preset usable: $usable', ({ config, usable }) => expect(presetUsable(config)).toBe(usable));
});

describe('the Focus Log', () => {
  it('starts a new log and appends after the old text', () => {
    expect(appendEntry(null, '## e\n')).toBe('# Focus Log\n\n## e\n');
    expect(appendEntry('# Focus Log\n\n## a\n\n\n', '## b\n')).toBe('# Focus Log\n\n## a\n\n## b\n');
  });

  it('writes entries the Home tab reads back', () => {
    const t = new FocusTimer();
    t.start('classic', PRESETS.classic.config, { ...meta, name: 'Sprint', goal: 'intro', scopePath: '/h/Draft.md' }, 0);
    t.sync(60 * M);
    t.end(60 * M);
    const first = appendEntry(null, logEntry(t.snapshot(60 * M), new Date(2026, 6, 18, 9, 5)));
    t.start('deep', PRESETS.deep.config, meta, 0);
    t.end(5 * M);
    const both = appendEntry(first, logEntry(t.snapshot(5 * M), new Date(2026, 6, 19, 10, 0)));
    expect(parseFocusLog(both)).toEqual([
      { stamp: '2026-07-18 09:05', name: 'Sprint', goal: 'intro', rounds: 2, focusedMin: 50, parked: 0, note: 'Draft' },
      { stamp: '2026-07-19 10:00', name: 'Focus session', goal: '', rounds: 0, focusedMin: 5, parked: 0, note: '' },
    ]);
  });
});
