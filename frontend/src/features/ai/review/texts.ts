// The words of the change review and the answer views, kept beside the code that shows them.

export const plural = (n: number, one: string, many: string, prefix = ''): string => `${prefix}${n} ${n === 1 ? one : many}`;

export const REVIEW_TEXT = {
  ambiguous: 'This text appears more than once. The first match will be changed.',
  tolerant: 'Matched loosely (the wording differed slightly). Check this one before accepting.',
  overlaps: 'Overlaps another change. Accept only one of the overlapping edits.',
  notLocated: 'Could not be located in the note and will be skipped.',
  diagramError: 'Diagram has a syntax error and will not render:',
  unlocated: (k: number) =>
    k === 1 ? '1 change could not be located in the note and will be skipped.' : `${k} changes could not be located in the note and will be skipped.`,
} as const;

/** The first Mermaid block of a replacement, for a preview; null when there is none. */
export function mermaidSource(text: string): string | null {
  const m = /^ {0,3}```mermaid[^\n]*\n([\s\S]*?)^ {0,3}```/m.exec(text);
  return m ? m[1]!.trimEnd() : null;
}

export const ANSWER_TEXT = {
  prepared: 'I have prepared some changes for your review.',
  notLocated: "Couldn't locate edits, see details",
  applied: (n: number) => `${plural(n, 'change', 'changes', '')} applied`,
  draft:
    'The model wrote a draft instead of an edit, so there is nothing to review or apply. Copy what you need from the reply, or switch to the High Quality model in Settings for reliable edits.',
  invalidActions: 'Some proposed actions were invalid:',
  review: (n: number) => plural(n, 'change', 'changes', 'Review '),
} as const;
