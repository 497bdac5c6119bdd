export type CalloutType =
  | 'note' | 'abstract' | 'info' | 'todo' | 'tip' | 'success' | 'question'
  | 'warning' | 'failure' | 'danger' | 'bug' | 'example' | 'quote';

export type CalloutFold = 'open' | 'closed' | null;

export interface CalloutMarker {
  /** The canonical type, used for data-callout. */
  type: CalloutType;
  /** The type as written. */
  written: string;
  /** "+" gives an expanded details box, "-" a collapsed one, nothing a box that cannot fold. */
  fold: CalloutFold;
  /** The title to show: the written title, else the written type capitalised. */
  title: string;
  /** The title as written, trimmed; empty when the line has none (editors write it back as is). */
  writtenTitle: string;
}

const CANONICAL: Readonly<Record<string, CalloutType>> = {
  note: 'note',
  abstract: 'abstract', summary: 'abstract', tldr: 'abstract',
  info: 'info',
  todo: 'todo',
  tip: 'tip', hint: 'tip', important: 'tip',
  success: 'success', check: 'success', done: 'success',
  question: 'question', help: 'question', faq: 'question',
  warning: 'warning', caution: 'warning', attention: 'warning',
  failure: 'failure', fail: 'failure', missing: 'failure',
  danger: 'danger', error: 'danger',
  bug: 'bug',
  example: 'example',
  quote: 'quote', cite: 'quote',
};

// A title glued to the marker ("[!tip]Title") makes the line an ordinary quote.
const MARKER = /^\[!([A-Za-z]+)\]([+-])?(?:[ \t]+(.*))?$/;

export function canonicalCalloutType(written: string): CalloutType {
  return Object.hasOwn(CANONICAL, written.toLowerCase()) ? (CANONICAL[written.toLowerCase()] as CalloutType) : 'note';
}

export function defaultCalloutTitle(written: string): string {
  return written.charAt(0).toUpperCase() + written.slice(1).toLowerCase();
}

/** Reads the first line of a blockquote's text; null when it is not a callout marker. */
export function parseCalloutMarker(firstLine: string): CalloutMarker | null {
  const m = MARKER.exec(firstLine.replace(/\r$/, ''));
  if (!m) return null;
  const written = m[1] ?? '';
  const title = (m[3] ?? '').trim();
  return {
    type: canonicalCalloutType(written),
    written,
    fold: m[2] === '+' ? 'open' : m[2] === '-' ? 'closed' : null,
    title: title === '' ? defaultCalloutTitle(written) : title,
    writtenTitle: title,
  };
}
