// Custom templates: their look, the names they may take, and the count of generations per kind.
import type { CustomTemplate, CustomTemplateInput } from '../../base/model';
import { readKey, writeKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';
import { studioOutputs } from './generators';

export const TEMPLATE_NAME_MAX = 40;
export const TEMPLATE_DESCRIPTION_MAX = 90;

export const TEMPLATE_ICONS = [
  'Sparkles', 'Rocket', 'Wand2', 'PenTool', 'BookMarked', 'GraduationCap', 'Target', 'Trophy', 'Star', 'Heart', 'Flame', 'Zap',
  'Globe', 'Map', 'Compass', 'Camera', 'Music', 'Film', 'Gamepad2', 'Code2', 'Terminal', 'Database', 'Calculator', 'BarChart3',
  'PieChart', 'TrendingUp', 'Wallet', 'ShoppingCart', 'Gift', 'Coffee', 'Leaf', 'Sun', 'Moon', 'Cloud', 'Languages', 'Microscope',
] as const;

export const TEMPLATE_COLOURS: { label: string; hex: string }[] = [
  { label: 'Blue', hex: '#78a4cb' },
  { label: 'Orange', hex: '#e8a07c' },
  { label: 'Pink', hex: '#f2aebb' },
  { label: 'Yellow', hex: '#f9e8a2' },
  { label: 'Green', hex: '#88bda4' },
  { label: 'Indigo', hex: '#696fc7' },
  { label: 'Teal', hex: '#6fa4af' },
  { label: 'Lavender', hex: '#c5b3d3' },
  { label: 'Terracotta', hex: '#d97d55' },
  { label: 'Salmon', hex: '#ffa4a4' },
  { label: 'Sage', hex: '#b1d3b9' },
  { label: 'Amber', hex: '#e2a16f' },
  { label: 'Periwinkle', hex: '#a7aae1' },
  { label: 'Olive', hex: '#a5af79' },
  { label: 'Aqua', hex: '#badfdb' },
  { label: 'Blush', hex: '#f5d3c4' },
];

export type TemplateOutput = 'document' | 'diagram' | 'flashcards' | 'quiz';
export const TEMPLATE_OUTPUTS: { value: TemplateOutput; label: string; hint: string }[] = [
  { value: 'document', label: 'Document', hint: 'A written note' },
  { value: 'diagram', label: 'Diagram', hint: 'A visual mind map' },
  { value: 'flashcards', label: 'Flashcards', hint: 'A deck to practise' },
  { value: 'quiz', label: 'Quiz', hint: 'Multiple choice questions' },
];

export function newTemplate(): CustomTemplateInput {
  return { id: crypto.randomUUID(), name: '', description: '', icon: 'Sparkles', color: '#78a4cb', output: 'document', prompt: '', web: false };
}

export const templateIcon = (icon: string) => ((TEMPLATE_ICONS as readonly string[]).includes(icon) ? icon : 'Sparkles');

export const BUILT_IN_NAME_HINT = 'This name is used by a built-in generator. Pick a different name.';
export const UNSAFE_NAME_HINT = 'Names cannot contain / \\ : * ? " < > | or be only dots.';

/**
 * Whether a name can become a file or folder name inside the Studio folder: no separators or
 * characters the file systems refuse, not only dots or spaces, and no trailing dot or space
 * (which would address another entry, or the folder above, on some systems).
 */
export function isSafeName(name: string): boolean {
  if (/[/\\:*?"<>|]/.test(name)) return false;
  if (/^[.\s]*$/.test(name)) return false;
  return !/[.\s]$/.test(name);
}

/** The hint the template editor shows for a name, or null when the name can be saved. */
export function templateNameProblem(name: string): string | null {
  const lower = name.trim().toLowerCase();
  if (lower === 'flashcards' || lower === 'quiz' || studioOutputs.some((o) => o.label.toLowerCase() === lower)) return BUILT_IN_NAME_HINT;
  if (name !== '' && !isSafeName(name)) return UNSAFE_NAME_HINT;
  return null;
}

/** A failing or malformed list reads as no templates. */
export function readTemplates(list: CustomTemplate[] | unknown): CustomTemplate[] {
  return Array.isArray(list) ? (list as CustomTemplate[]).filter((t) => t && typeof t.id === 'string' && typeof t.name === 'string') : [];
}

/** Counts one generation of a kind ("studyGuide", "flashcard", "custom:<id>", ...). */
export function countUse(kind: string): void {
  let counts: Record<string, number> = {};
  try {
    const parsed: unknown = JSON.parse(readKey(STORAGE_KEYS.generatorUsage) ?? '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) counts = parsed as Record<string, number>;
  } catch {
    counts = {};
  }
  counts[kind] = (typeof counts[kind] === 'number' ? counts[kind] : 0) + 1;
  writeKey(STORAGE_KEYS.generatorUsage, JSON.stringify(counts));
}
