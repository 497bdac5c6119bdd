// Wikilink completion: note names come from the note index, cached for every editor and
// refreshed when the index says it changed.

import type { Completion, CompletionContext, CompletionResult } from '@codemirror/autocomplete';
import { invoke } from '../bridge';
import { INDEX_UPDATED_EVENT } from '../workspace/api';
import { fileName } from '../model';

/** Names offered for "[[": each indexed ".md" note's file name without the extension, by path. */
export function noteNamesFromPaths(paths: readonly string[]): string[] {
  const names: string[] = [];
  const seen = new Set<string>();
  for (const path of [...paths].sort()) {
    const base = fileName(path);
    if (!base.toLowerCase().endsWith('.md')) continue;
    const name = base.slice(0, -3);
    if (name === '' || seen.has(name)) continue;
    seen.add(name);
    names.push(name);
  }
  return names;
}

let names: string[] = [];
let loaded: Promise<string[]> | null = null;
let generation = 0;
let listening = false;

async function load(): Promise<string[]> {
  const mine = ++generation;
  try {
    const rows = await invoke<{ path: string }[]>('index_note_mtimes');
    if (mine === generation) names = noteNamesFromPaths(rows.map((r) => r.path));
  } catch (e) {
    console.error('Loading note names for link completion failed:', e);
    // Ask again at the next completion rather than keeping an empty list for the session.
    if (mine === generation) loaded = null;
  }
  return names;
}

/** The cached names, loading them on first use; later index updates refresh the cache. */
export function noteNames(): Promise<string[]> {
  if (!listening && typeof window !== 'undefined') {
    listening = true;
    window.addEventListener(INDEX_UPDATED_EVENT, () => {
      loaded = load();
    });
  }
  loaded ??= load();
  return loaded;
}

const OPEN_LINK = /\[\[[^\]\n]*$/;

export function wikilinkSource(getNames: () => Promise<string[]> = noteNames) {
  return async (context: CompletionContext): Promise<CompletionResult | null> => {
    const match = context.matchBefore(OPEN_LINK);
    if (!match) return null;
    const from = match.from + 2;
    const list = await getNames();
    const options: Completion[] = list.map((name) => ({
      label: name,
      type: 'text',
      apply: (view, _completion, applyFrom, applyTo) => {
        // Bracket closing may already have put "]]" after the cursor; take it over rather
        // than leaving "[[Name]]]]".
        const after = view.state.doc.sliceString(applyTo, applyTo + 2);
        const to = after === ']]' ? applyTo + 2 : after.startsWith(']') ? applyTo + 1 : applyTo;
        const insert = `${name}]]`;
        view.dispatch({
          changes: { from: applyFrom, to, insert },
          selection: { anchor: applyFrom + insert.length },
          userEvent: 'input.complete',
        });
      },
    }));
    return { from, options, validFor: /^[^\]\n]*$/ };
  };
}
