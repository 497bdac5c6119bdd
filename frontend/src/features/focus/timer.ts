// Focus sessions: timed rounds with breaks, a long break after every few rounds.

export interface FocusConfig {
  roundMs: number;
  breakMs: number;
  longBreakMs: number;
  roundsPerCycle: number;
}

const MIN = 60_000;
export const PRESETS = {
  classic: { name: 'Quick Focus', hint: 'Good for short tasks and getting started', config: { roundMs: 25 * MIN, breakMs: 5 * MIN, longBreakMs: 15 * MIN, roundsPerCycle: 4 } },
  deep: { name: 'Deep Focus', hint: 'Good for longer, uninterrupted work', config: { roundMs: 50 * MIN, breakMs: 10 * MIN, longBreakMs: 20 * MIN, roundsPerCycle: 4 } },
} as const;

/** Most phases one sync may pass, so a clock jump cannot spin for ever. */
export const MAX_PHASES_PER_SYNC = 1000;

export type Phase = 'round' | 'break' | 'end';
export interface FocusMeta {
  name: string;
  goal: string;
  scopePath: string | null;
  scopeFolder: string | null;
}
export interface FocusSnapshot {
  phase: Phase;
  round: number;
  roundsCompleted: number;
  isLongBreak: boolean;
  remainingMs: number;
  focusedMs: number;
  parkedCount: number;
  active: boolean;
  name: string;
  goal: string;
  scopePath: string | null;
}

export class FocusTimer {
  presetName = '';
  config: FocusConfig = PRESETS.classic.config;
  phase: Phase = 'end';
  round = 1;
  roundsCompleted = 0;
  phaseStart = 0;
  focusedMs = 0;
  active = false;
  meta: FocusMeta = { name: '', goal: '', scopePath: null, scopeFolder: null };
  parked: string[] = [];

  start(presetName: string, config: FocusConfig, meta: FocusMeta, now: number): void {
    this.presetName = presetName;
    this.config = config;
    this.meta = meta;
    this.phase = 'round';
    this.round = 1;
    this.roundsCompleted = 0;
    this.focusedMs = 0;
    this.phaseStart = now;
    this.active = true;
    this.parked = [];
  }

  private isLongBreak(): boolean {
    return this.roundsCompleted > 0 && this.roundsCompleted % this.config.roundsPerCycle === 0;
  }

  private phaseLength(): number {
    if (this.phase === 'round') return this.config.roundMs;
    if (this.phase === 'break') return this.isLongBreak() ? this.config.longBreakMs : this.config.breakMs;
    return 0;
  }

  sync(now: number): void {
    if (!this.active) return;
    for (let i = 0; i < MAX_PHASES_PER_SYNC; i++) {
      const length = this.phaseLength();
      // A zero-length break is passed at once; a zero-length round never happens (validated).
      if (this.phase === 'round' ? length <= 0 || now - this.phaseStart < length : now - this.phaseStart < length) return;
      this.phaseStart += length;
      if (this.phase === 'round') {
        this.focusedMs += this.config.roundMs;
        this.roundsCompleted += 1;
        this.phase = 'break';
      } else {
        this.phase = 'round';
        this.round = this.round >= this.config.roundsPerCycle ? 1 : this.round + 1;
      }
    }
  }

  snapshot(now: number): FocusSnapshot {
    const running = this.active && this.phase === 'round' ? Math.min(Math.max(0, now - this.phaseStart), this.config.roundMs) : 0;
    return {
      phase: this.phase,
      round: this.round,
      roundsCompleted: this.roundsCompleted,
      isLongBreak: this.phase === 'break' && this.isLongBreak(),
      remainingMs: this.active ? Math.max(0, this.phaseLength() - (now - this.phaseStart)) : 0,
      focusedMs: this.focusedMs + running,
      parkedCount: this.parked.length,
      active: this.active,
      name: this.meta.name,
      goal: this.meta.goal,
      scopePath: this.meta.scopePath,
    };
  }

  end(now: number): void {
    if (this.active && this.phase === 'round') this.focusedMs += Math.min(Math.max(0, now - this.phaseStart), this.config.roundMs);
    this.phase = 'end';
    this.active = false;
  }
}

export const LIMITS = {
  focus: { min: 1, max: 180 },
  break: { min: 0, max: 60 },
  longBreak: { min: 0, max: 90 },
  rounds: { min: 1, max: 12 },
} as const;

export interface RhythmInput {
  focus: string;
  break: string;
  longBreak: string;
  rounds: string;
  saveAsPreset: boolean;
  presetName: string;
}

const whole = (value: string, lim: { min: number; max: number }) => /^\d+$/.test(value.trim()) && Number(value) >= lim.min && Number(value) <= lim.max;

/** The first problem with a custom rhythm, or null. */
export function rhythmError(input: RhythmInput): string | null {
  const checks: [string, keyof typeof LIMITS, string][] = [
    [input.focus, 'focus', 'Focus minutes'],
    [input.break, 'break', 'Break minutes'],
    [input.longBreak, 'longBreak', 'Long break minutes'],
    [input.rounds, 'rounds', 'Rounds per long break'],
  ];
  for (const [value, key, label] of checks) {
    const lim = LIMITS[key];
    if (!whole(value, lim)) return `${label} must be a whole number from ${lim.min} to ${lim.max}.`;
  }
  if (input.saveAsPreset && input.presetName.trim() === '') return 'Enter a name to save this rhythm as a preset.';
  return null;
}

export const rhythmConfig = (input: RhythmInput): FocusConfig => ({
  roundMs: Number(input.focus) * MIN,
  breakMs: Number(input.break) * MIN,
  longBreakMs: Number(input.longBreak) * MIN,
  roundsPerCycle: Number(input.rounds),
});

/** A stored preset that could never run is dropped when chosen. */
export function presetUsable(config: FocusConfig): boolean {
  const values = [config.roundMs, config.breakMs, config.longBreakMs, config.roundsPerCycle];
  return values.every((v) => Number.isFinite(v) && v >= 0) && config.roundMs > 0 && config.roundsPerCycle >= 1;
}

export function pillText(s: FocusSnapshot): string {
  const phase = s.phase === 'round' ? 'Focus' : s.isLongBreak ? 'Long break' : 'Break';
  return `${s.name ? `${s.name} - ` : ''}${phase}, ${Math.ceil(s.remainingMs / MIN)} min`;
}

export function recapText(s: FocusSnapshot): string {
  const rounds = s.roundsCompleted;
  const minutes = Math.round(s.focusedMs / MIN);
  let text = '';
  if (s.name) text += `${s.name}. `;
  if (s.goal) text += `Goal: ${s.goal}. `;
  text += `${rounds} ${rounds === 1 ? 'round' : 'rounds'}, ${minutes} ${minutes === 1 ? 'minute' : 'minutes'} of focus.`;
  if (s.parkedCount > 0) text += ` You parked ${s.parkedCount} ${s.parkedCount === 1 ? 'thought' : 'thoughts'}.`;
  return text + ' Stopped early some days? That counts too.';
}

/** The recap's buttons: the main one first. */
export function recapButtons(s: FocusSnapshot): string[] {
  const parked = s.parkedCount > 0;
  const scoped = s.scopePath !== null;
  if (parked && scoped) return ['Open Tasks', 'Return to Note'];
  if (parked) return ['Open Tasks', 'Close'];
  if (scoped) return ['Return to Note', 'Close'];
  return ['Done'];
}
