// The audio overview: a spoken script written from the notes, and the note saved beside its audio.
import { noteTitle } from '../../base/model';
import type { Source } from './generate';
import { SOURCE_BUDGET } from './generate';

export const OVERVIEW_PRESETS = {
  brief: { label: 'Brief', words: 250, maxTokens: 512 },
  deep: { label: 'Deep Dive', words: 1000, maxTokens: 1600 },
} as const;
export type OverviewPreset = keyof typeof OVERVIEW_PRESETS;

export const OVERVIEW_SYSTEM =
  'You write scripts for short spoken audio overviews of the listener\'s own notes. Write a plain spoken monologue: natural sentences only, no headings, no bullet lists, no bold or other markup, nothing a narrator could not say aloud. Ground every statement only in the provided note excerpts; never add outside facts. If the excerpts do not cover something, leave it out rather than guessing. Open with one sentence saying what the overview covers, then walk through the main ideas in a natural order, and close with a single takeaway sentence.';

export function overviewPrompt(sources: Source[], budget = SOURCE_BUDGET): { system: string; usedPaths: string[]; truncated: boolean } {
  const blocks: string[] = [];
  const usedPaths: string[] = [];
  let size = 0;
  for (const s of sources) {
    const block = `[${blocks.length + 1}] ${noteTitle(s.path)}\n${s.text.trim()}`;
    const cost = block.length + (blocks.length ? 2 : 0);
    if (size + cost > budget) break;
    size += cost;
    blocks.push(block);
    usedPaths.push(s.path);
  }
  return { system: `${OVERVIEW_SYSTEM}\n\nNote excerpts:\n\n${blocks.join('\n\n')}`, usedPaths, truncated: usedPaths.length < sources.length };
}

export const overviewUserMessage = (preset: OverviewPreset) =>
  `Write the overview. Aim for about ${OVERVIEW_PRESETS[preset].words} words of plain spoken prose.`;

export interface OverviewNote {
  date: string | null;
  sourcePaths: string[];
  usedPaths: string[];
  skippedNames: string[];
  presetLabel: string;
  audioPath: string | null;
  script: string;
}

export function frameOverviewNote(o: OverviewNote): string {
  const parts = [
    `> AI-generated Audio Overview${o.date ? `, ${o.date}` : ''}. Review before trusting; sources are listed below.`,
    `## Source notes\n\n${o.sourcePaths.map((p) => `- [[${noteTitle(p)}]]`).join('\n')}`,
  ];
  if (o.usedPaths.length < o.sourcePaths.length) {
    parts.push(`Note: only these sources fit the length budget and were used: ${o.usedPaths.map(noteTitle).join(', ')}.`);
  }
  if (o.skippedNames.length) parts.push(`Note: these sources could not be read and were not included: ${o.skippedNames.join(', ')}.`);
  parts.push(`Length: ${o.presetLabel}`);
  if (o.audioPath) parts.push(`Audio: ${o.audioPath}`);
  parts.push(`## Script\n\n${o.script.trim()}`);
  return `${parts.join('\n\n')}\n`;
}
