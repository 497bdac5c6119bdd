// The sentences that end every prompt the assistant and the Studio send. They are fixed texts;
// tests compare them exactly.

export const GROUNDING = 'If the note does not address something, say so plainly rather than inventing or assuming details.';
export const PLAIN_MARKDOWN = 'Use plain Markdown with Unicode symbols only; no LaTeX or math notation.';
export const LANGUAGE_RULE =
  'Respond in English. Write in another language only when the source material is itself predominantly written in that language, in which case match the source. Foreign, technical, or subject-matter terms inside an English source are never a reason to switch language.';
export const NUMBERS_RULE =
  'Never sum, average, subtract, or otherwise derive a number that is not literally written in the source: no totals, shares, percentages, growth rates, or counts of your own. Where such a figure would be useful and the source does not state it, quote the source figures verbatim instead and leave the arithmetic to the reader. This applies to numbers inside data or chart blocks exactly as it does to numbers in prose.';
export const SEVERAL_NOTES =
  'The source material combines several notes, each under its own "## Title" heading. Treat any reference to "the note" as this combined material, and draw connections across the notes where relevant.';
