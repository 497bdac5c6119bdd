// The sidebar's panel registry. Its on/off state lives in the settings store, so it sits here
// beside the Panels section that edits it.
import { derived, writable, type Readable } from 'svelte/store';
import { settings } from './store';
import { SETTING } from './keys';

export interface Panel {
  id: string;
  title: string;
  icon?: string;
  order?: number;
  render?: unknown;
}

let sequence = 0;
const registered = writable<{ panel: Panel; seq: number }[]>([]);

export function sortPanels(entries: readonly { panel: Panel; seq: number }[]): Panel[] {
  return [...entries]
    .sort((a, b) => (a.panel.order ?? Infinity) - (b.panel.order ?? Infinity) || a.seq - b.seq)
    .map((e) => e.panel);
}

export function registerPanel(panel: Panel): () => void {
  const entry = { panel, seq: sequence++ };
  registered.update((list) => [...list, entry]);
  return () => registered.update((list) => list.filter((e) => e !== entry));
}

export const panelStore: Readable<Panel[]> = derived(registered, sortPanels);

export const disabledPanels: Readable<Set<string>> = derived(settings.observe<unknown>(SETTING.panelsDisabled, []), (v) =>
  new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []),
);

export const enabledPanelStore: Readable<Panel[]> = derived([panelStore, disabledPanels], ([panels, off]) =>
  panels.filter((p) => !off.has(p.id)),
);

export function setPanelEnabled(id: string, enabled: boolean): void {
  const raw = settings.get<unknown>(SETTING.panelsDisabled, []);
  const current = Array.isArray(raw) ? raw.filter((x): x is string => typeof x === 'string') : [];
  const next = enabled ? current.filter((x) => x !== id) : current.includes(id) ? current : [...current, id];
  settings.set(SETTING.panelsDisabled, next);
}

// The remembered panel when it is still on, else the first enabled one, else none.
export function activePanel(enabled: readonly Panel[], remembered: unknown): string | null {
  if (typeof remembered === 'string' && enabled.some((p) => p.id === remembered)) return remembered;
  return enabled[0]?.id ?? null;
}
