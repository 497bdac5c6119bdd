// "==text==" on one line: the text starts and ends with something other than "=", the shortest
// match wins, and a closing "==" followed by another "=" does not close.
const HIGHLIGHT = /^==([^=\n](?:[^\n]*?[^=\n])??)==(?!=)/;

export interface HighlightMatch {
  raw: string;
  text: string;
}

/** Matches a highlight at the very start of src (the shape an inline tokenizer needs). */
export function matchHighlight(src: string): HighlightMatch | null {
  const m = HIGHLIGHT.exec(src);
  return m ? { raw: m[0], text: m[1] ?? '' } : null;
}

/** Where the next highlight could start, or undefined; lets the tokenizer skip ahead. */
export function highlightStart(src: string): number | undefined {
  const at = src.indexOf('==');
  return at < 0 ? undefined : at;
}
