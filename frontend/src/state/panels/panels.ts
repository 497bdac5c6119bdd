// The one registry of the sidebar's panels. Built-in panels are drawn by the sidebar itself; other
// screens register a component. The Settings window lists the same entries to switch them off,
// and which are off lives in the settings store.
import type { Component } from 'svelte';
import { derived, writable, type Readable } from 'svelte/store';
import { settings } from '../settings/store';
import { SETTING } from '../settings/keys';

export type PanelRender =
  | { kind: 'builtin'; slot: string }
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  | { kind: 'component'; component: Component<any>; props?: Record<string, unknown> };

export interface PanelSpec {
  id: string;
  title: string;
  icon: string;
  order?: number;
  render: PanelRender;
  when?: () => boolean;
}

interface Entry {
  spec: PanelSpec;
  rank: number;
}

let nextRank = 0;
const entries = writable<Map<string, Entry>>(new Map());

/** A second registration under the same id replaces the panel but keeps its place among equals. */
export function registerPanel(spec: PanelSpec): () => void {
  let mine: Entry | undefined;
  entries.update((map) => {
    mine = { spec, rank: map.get(spec.id)?.rank ?? nextRank++ };
    const next = new Map(map);
    next.set(spec.id, mine);
    return next;
  });
  return () =>
    entries.update((map) => {
      if (map.get(spec.id) !== mine) return map;
      const next = new Map(map);
      next.delete(spec.id);
      return next;
    });
}

export function registerPanels(specs: readonly PanelSpec[]): () => void {
  const all = specs.map(registerPanel);
  return () => all.forEach((off) => off());
}

function shows(spec: PanelSpec): boolean {
  if (!spec.when) return true;
  try {
    return spec.when();
  } catch {
    return false;
  }
}

function orderedPanels(list: Iterable<{ spec: PanelSpec; rank: number }>): PanelSpec[] {
  return [...list].sort((a, b) => (a.spec.order ?? Infinity) - (b.spec.order ?? Infinity) || a.rank - b.rank).map((e) => e.spec);
}

export function visiblePanels(list: Iterable<{ spec: PanelSpec; rank: number }>, disabled: ReadonlySet<string> = new Set()): PanelSpec[] {
  return orderedPanels(list).filter((spec) => shows(spec) && !disabled.has(spec.id));
}

/** The ids of the panels switched off in Settings. */
export const disabledPanels: Readable<Set<string>> = derived(settings.observe<unknown>(SETTING.panelsDisabled, []), (v) =>
  new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []),
);

export function setPanelEnabled(id: string, enabled: boolean): void {
  const raw = settings.get<unknown>(SETTING.panelsDisabled, []);
  const current = Array.isArray(raw) ? raw.filter((x): x is string => typeof x === 'string') : [];
  const next = enabled ? current.filter((x) => x !== id) : current.includes(id) ? current : [...current, id];
  settings.set(SETTING.panelsDisabled, next);
}

/** Every registered panel in its order, switched off or not: the Settings window's list. */
export const panelStore: Readable<PanelSpec[]> = derived(entries, (map) => orderedPanels(map.values()));

/** The panels the sidebar's tab strip shows. */
export const sidebarPanels: Readable<PanelSpec[]> = derived([entries, disabledPanels], ([map, off]) => visiblePanels(map.values(), off));

export const BUILTIN_PANELS: readonly PanelSpec[] = [
  { id: 'explorer', title: 'Explorer', icon: '🗂', order: 10, render: { kind: 'builtin', slot: 'explorer' } },
  { id: 'recent', title: 'Recent', icon: '🕘', order: 20, render: { kind: 'builtin', slot: 'recent' } },
  { id: 'outline', title: 'Outline', icon: '☰', order: 30, render: { kind: 'builtin', slot: 'outline' } },
  { id: 'links', title: 'Links', icon: '🔗', order: 40, render: { kind: 'builtin', slot: 'links' } },
  { id: 'views', title: 'Views', icon: '▦', order: 50, render: { kind: 'builtin', slot: 'views' } },
];

let builtinsRegistered = false;

function registered(id: string): boolean {
  let present = false;
  entries.subscribe((map) => (present = map.has(id)))();
  return present;
}

/** Registers the five built-in panels once, unless someone already registered an Explorer. */
export function ensureBuiltinPanels(): void {
  if (builtinsRegistered) return;
  builtinsRegistered = true;
  if (!registered('explorer')) registerPanels(BUILTIN_PANELS);
}

/** The remembered tab when it is visible, else the first visible one. */
export function activePanelId(visible: readonly PanelSpec[], remembered: unknown): string | null {
  if (typeof remembered === 'string' && visible.some((p) => p.id === remembered)) return remembered;
  return visible[0]?.id ?? null;
}
