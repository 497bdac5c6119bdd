// Rules for editing a text card's Markdown in the rich editor.

export const PLAIN_TEXT_NOTICE = "This card's formatting is not fully supported by the rich editor, so it opens as plain text.";

const trailingBreaks = (text: string) => /(\r?\n)*$/.exec(text)?.[0] ?? '';

/**
 * Whether the rich editor keeps a card's text: what it would write back, before any edit, is the
 * text itself. Line breaks at the very end are not part of what the editor shows; they are put
 * back on commit (`withTrailingBreaks`), so they do not count.
 */
export function richEditorKeeps(original: string, written: string): boolean {
  return written === original.slice(0, original.length - trailingBreaks(original).length);
}

/** The edited Markdown with the card's own final line breaks, as the card had them. */
export function withTrailingBreaks(original: string, written: string): string {
  return written.replace(/(\r?\n)+$/, '') + trailingBreaks(original);
}
