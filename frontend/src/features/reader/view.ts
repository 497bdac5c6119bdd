import type { Component } from 'svelte';
import type { EmbedProps } from '../../base/markdown/mountEmbeds';

export type AnyEmbed = Component<EmbedProps<unknown, { hostPath: string | null }>>;

/** Saved-view and task-list embeds, given by the host when their services exist. */
export interface EmbedDeps {
  viewEmbed?: AnyEmbed;
  tasksEmbed?: AnyEmbed;
  services?: unknown;
}

// Small rules of the reading view, kept apart from the component so they can be tested alone.

/** Code blocks are highlighted once they come this close to the visible area. */
export const LAZY_HIGHLIGHT_MARGIN = '300px';

export const MIND_MAP_ZOOM = { initial: 1, step: 0.2, min: 0.4, max: 3 } as const;

export function zoomBy(zoom: number, delta: number): number {
  const next = Math.round((zoom + delta) * 10) / 10;
  return Math.min(MIND_MAP_ZOOM.max, Math.max(MIND_MAP_ZOOM.min, next));
}

/** Notes are Markdown; any other file is shown as code. A view without a path shows a note. */
export function isMarkdownPath(path: string | null | undefined): boolean {
  return !path || /\.(md|markdown)$/i.test(path);
}
