// The Studio's saved items: documents found by their file prefix, and decks.
import { fileName, parentPath, joinPath, stripNoteExtension } from '../../base/model';
import type { CustomTemplate } from '../../base/model';
import { GROUP_LABELS, studioOutputs, type GeneratorGroup } from './generators';
import type { DeckSummary } from './decks';

export type Category = GeneratorGroup | 'custom';
export const CATEGORIES: { id: Category; label: string }[] = [
  ...(Object.keys(GROUP_LABELS) as GeneratorGroup[]).map((id) => ({ id, label: GROUP_LABELS[id] })),
  { id: 'custom', label: 'Custom' },
];

export type ItemType = { key: string; label: string } & ({ deckType: 'flashcard' | 'mcq' } | { prefix: string });

export function itemTypes(category: Category, templates: CustomTemplate[]): ItemType[] {
  if (category === 'custom') return templates.map((t) => ({ key: `custom:${t.id}`, label: t.name, prefix: `${t.name} - ` }));
  const decks: ItemType[] =
    category === 'study'
      ? [
          { key: 'flashcards', label: 'Flashcards', deckType: 'flashcard' },
          { key: 'quizzes', label: 'Quizzes', deckType: 'mcq' },
        ]
      : [];
  return [...decks, ...studioOutputs.filter((o) => o.group === category).map((o) => ({ key: o.type, label: o.label, prefix: o.prefix }))];
}

export interface DocItem {
  path: string;
  title: string;
  name: string;
  modifiedMs: number | null;
}

export function docItems(notes: { path: string; modifiedMs: number | null }[], prefix: string, query: string): DocItem[] {
  const q = query.trim().toLowerCase();
  return notes
    .filter((n) => fileName(n.path).startsWith(prefix))
    .map((n) => ({ path: n.path, name: fileName(n.path), title: stripNoteExtension(fileName(n.path).slice(prefix.length)), modifiedMs: n.modifiedMs }))
    .filter((d) => !q || d.title.toLowerCase().includes(q) || d.name.toLowerCase().includes(q))
    .sort((a, b) => (a.title < b.title ? -1 : a.title > b.title ? 1 : 0));
}

/** A deck of any type but "mcq" counts as flash cards. */
export function deckItems(list: DeckSummary[], deckType: 'flashcard' | 'mcq', query: string): DeckSummary[] {
  const q = query.trim().toLowerCase();
  return list
    .filter((d) => (deckType === 'mcq' ? d.deckType === 'mcq' : d.deckType !== 'mcq'))
    .filter((d) => !q || d.title.toLowerCase().includes(q) || d.sourcePath.toLowerCase().includes(q))
    .sort((a, b) => b.dueCount - a.dueCount || b.createdAt - a.createdAt);
}

export function masteryPercent(d: Pick<DeckSummary, 'boxSum' | 'cardCount'>): number {
  if (d.cardCount <= 0) return 0;
  return Math.round(((d.boxSum - d.cardCount) / (d.cardCount * 4)) * 100);
}

/** The new path of a renamed document: its prefix kept, the title replaced, in the same folder. */
export function renamedPath(path: string, title: string): string {
  const name = fileName(path);
  const cut = name.indexOf(' - ');
  const prefix = cut >= 0 ? name.slice(0, cut) : stripNoteExtension(name);
  return joinPath(parentPath(path), `${prefix} - ${title}.md`);
}
