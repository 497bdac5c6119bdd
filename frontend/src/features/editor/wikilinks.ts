// Wikilink completion: the names come from the editor's host (the workspace knows its files),
// through a facet the host sets on the editor; the editor only filters and inserts them.

import type { Completion, CompletionContext, CompletionResult } from '@codemirror/autocomplete';
import { Facet, type Extension } from '@codemirror/state';

export type LinkNames = () => readonly string[];

/** Where the editor asks for the names it offers after "[[" (none: nothing is offered). */
export const linkNameSource = Facet.define<LinkNames, LinkNames | null>({ combine: (values) => values[values.length - 1] ?? null });

export function linkNamesSlot(names: LinkNames | null): Extension {
  return names ? linkNameSource.of(names) : [];
}

const OPEN_LINK = /\[\[[^\]\n]*$/;

const namesOfHost = (context: CompletionContext): readonly string[] => context.state.facet(linkNameSource)?.() ?? [];

export function wikilinkSource(getNames: (context: CompletionContext) => readonly string[] | Promise<readonly string[]> = namesOfHost) {
  return async (context: CompletionContext): Promise<CompletionResult | null> => {
    const match = context.matchBefore(OPEN_LINK);
    if (!match) return null;
    const from = match.from + 2;
    const list = await getNames(context);
    const width = String(list.length).length;
    const options: Completion[] = list.map((name, index) => ({
      label: name,
      type: 'text',
      // Equally good matches keep the host's order (the workspace tree's), not the alphabet's.
      sortText: String(index).padStart(width, '0'),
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
