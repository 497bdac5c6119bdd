// The panels of the sidebar's tab strip. Built-in panels are drawn by the sidebar itself; other
// screens register a component. The Settings window lists the same panels to switch them off.
import type { Component } from 'svelte';
import { derived, writable, type Readable } from 'svelte/store';
import { disabledPanels, registerPanel as listInSettings } from '../settings/panels';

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
  unlist: () => void;
}

let nextRank = 0;
const entries = writable<Map<string, Entry>>(new Map());

function listed(spec: PanelSpec): () => void {
  return listInSettings({ id: spec.id, title: spec.title, icon: spec.icon, order: spec.order, render: spec.render });
}

/** A second registration under the same id replaces the panel but keeps its place among equals. */
export function registerPanel(spec: PanelSpec): () => void {
  let mine: Entry | undefined;
  entries.update((map) => {
    const old = map.get(spec.id);
    old?.unlist();
    mine = { spec, rank: old?.rank ?? nextRank++, unlist: listed(spec) };
    const next = new Map(map);
    next.set(spec.id, mine);
    return next;
  });
  return () =>
    entries.update((map) => {
      if (map.get(spec.id) !== mine) return map;
      mine?.unlist();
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

export function visiblePanels(list: Iterable<{ spec: PanelSpec; rank: number }>, disabled: ReadonlySet<string> = new Set()): PanelSpec[] {
  return [...list]
    .sort((a, b) => (a.spec.order ?? Infinity) - (b.spec.order ?? Infinity) || a.rank - b.rank)
    .map((e) => e.spec)
    .filter((spec) => shows(spec) && !disabled.has(spec.id));
}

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
