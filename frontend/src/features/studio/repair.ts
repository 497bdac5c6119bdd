// Repairs applied to a model's document before it is saved: a usability check, the whole-document
// fence, dangling citation markers, and a practice exam's total and answer key.

export const UNUSABLE_MESSAGE = 'The model did not produce a usable document. Try again.';
export const MIN_USABLE_CHARS = 80;
/** Below this length an opening apology means the model declined instead of writing. */
export const APOLOGY_CHECK_CHARS = 400;
export const CUT_SHORT_NOTICE = '> This document was cut short here: the generation reached its length limit before finishing.';
export const TOTAL_CORRECTED_NOTICE = '> Total corrected to match the marks the questions carry.';
export const ANSWER_KEY_NOTICE = '> Answer key incomplete: the mark scheme gives no answer for question';

const FENCE = /^\s*(`{3,}|~{3,})/;

/** The text reduced to its words, without Markdown's marks. */
export function plainWords(text: string): string {
  return text
    .split('\n')
    .filter((line) => !FENCE.test(line) && !/^\s*\|?[\s:|-]*-[\s:|-]*\|?\s*$/.test(line))
    .map((line) =>
      line
        .replace(/^\s*#{1,6}\s*/, '')
        .replace(/^\s*(>\s*)+/, '')
        .replace(/^\s*([-*+]|\d+[.)])\s+/, ''),
    )
    .join(' ')
    .replace(/[|*_`~]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
}

const APOLOGY = /^(i['’]?m sorry|i am sorry|i['’]?m unable|i cannot|i can['’]?t|as an ai|sorry[,.])/i;

export function isUsable(text: string, minChars = MIN_USABLE_CHARS): boolean {
  const words = plainWords(text);
  if (words.length < minChars) return false;
  return !(words.length < APOLOGY_CHECK_CHARS && APOLOGY.test(words));
}

/** Whether the fences of these lines all close. */
function fencesBalanced(lines: string[]): boolean {
  let open: string | null = null;
  for (const line of lines) {
    const m = FENCE.exec(line);
    if (!m) continue;
    const mark = m[1]![0]!;
    if (open === null) open = mark;
    else if (mark === open && /^\s*(`{3,}|~{3,})\s*$/.test(line)) open = null;
  }
  return open === null;
}

/** Unwraps an answer the model put inside one ```markdown fence. */
export function unwrapDocumentFence(text: string): string {
  const lines = text.trim().split('\n');
  if (lines.length < 2) return text;
  if (!/^(`{3,}|~{3,})\s*(md|markdown)\s*$/i.test(lines[0]!) || !/^(`{3,}|~{3,})\s*$/.test(lines[lines.length - 1]!)) return text;
  const inner = lines.slice(1, -1);
  return fencesBalanced(inner) ? inner.join('\n').trim() : text;
}

/** Calls `fn` for each line that lies outside fenced code, with its index. */
function forEachProseLine(lines: string[], fn: (line: string, i: number) => void): void {
  let open: string | null = null;
  lines.forEach((line, i) => {
    const m = FENCE.exec(line);
    if (m) {
      const mark = m[1]![0]!;
      if (open === null) open = mark;
      else if (mark === open) open = null;
      return;
    }
    if (open === null) fn(line, i);
  });
}

const MARKER = /( ?)(\*{0,3})\[(\d+(?:\s*,\s*\d+)*)\](\*{0,3})(?!\()/g;

function cleanMarkers(segment: string, defined: Set<number>): string {
  return segment.replace(MARKER, (whole, space: string, before: string, list: string, after: string) => {
    const numbers = list.split(',').map((n) => Number(n.trim()));
    const kept = numbers.filter((n) => defined.has(n));
    if (kept.length === numbers.length) return whole;
    if (kept.length > 0) return `${space}${before}[${kept.join(', ')}]${after}`;
    // A marker in its own emphasis goes with it; otherwise only the marker and its space go.
    if (before && before === after) return '';
    return `${before}${after}`;
  });
}

/**
 * Drops citation markers whose number has no reference line. Without any reference lines the text
 * is left alone unless `force` (a FAQ's markers always point at references).
 */
export function cleanCitations(text: string, force: boolean): string {
  const lines = text.split('\n');
  const defined = new Set<number>();
  forEachProseLine(lines, (line) => {
    const m = /^\s*\[(\d+)\]:?\s*\S/.exec(line);
    if (m) defined.add(Number(m[1]));
  });
  if (defined.size === 0 && !force) return text;
  forEachProseLine(lines, (line, i) => {
    // Inline code keeps its brackets: only the parts between code spans are cleaned.
    lines[i] = line
      .split(/(`+[^`]*`+)/)
      .map((part, k) => (k % 2 === 1 ? part : cleanMarkers(part, defined)))
      .join('');
  });
  return lines.join('\n').trim();
}

const SCHEME_HEADING = /^\s*#*\s*\**\s*(mark scheme|answer key)/i;
const QUESTION_LINE = /^\s*(\d+)[.)]\s+\S/;
const MARKS_IN_BRACKETS = /\((\d+)\s+marks?\)/gi;
const MARKS_FIGURE = /(\d+)(\s+marks?\b)|(\bmarks?:?\s*)(\d+)/i;

/** Checks a practice exam's stated total and its answer key; adds a notice for each fix or gap. */
export function checkPracticeExam(text: string): string {
  const lines = text.split('\n');
  let cut = lines.findIndex((l) => SCHEME_HEADING.test(l));
  if (cut < 0) cut = lines.length;
  const questions: number[] = [];
  const marks: number[] = [];
  for (const line of lines.slice(0, cut)) {
    const q = QUESTION_LINE.exec(line);
    if (q) questions.push(Number(q[1]));
    for (const m of line.matchAll(MARKS_IN_BRACKETS)) marks.push(Number(m[1]));
  }
  const notices: string[] = [];

  if (questions.length > 0 && questions.length === marks.length) {
    const total = marks.reduce((a, b) => a + b, 0);
    const at = lines.findIndex((l, i) => i < cut && /\binstructions\b/i.test(l));
    if (at >= 0) {
      // The figure is on the Instructions line itself, or under an Instructions heading.
      let target = -1;
      for (let i = at; i < cut; i++) {
        const line = lines[i]!;
        if (i > at && /^\s*#/.test(line)) break;
        if (MARKS_FIGURE.test(line)) {
          target = i;
          break;
        }
      }
      if (target >= 0) {
        const replaced = lines[target]!.replace(MARKS_FIGURE, (whole, n1, rest, lead, n2) =>
          n1 !== undefined ? `${total}${rest}` : `${lead}${total}`,
        );
        const stated = MARKS_FIGURE.exec(lines[target]!);
        const statedNumber = Number(stated?.[1] ?? stated?.[4]);
        if (statedNumber !== total) {
          lines[target] = replaced;
          notices.push(TOTAL_CORRECTED_NOTICE);
        }
      }
    }
  }

  if (cut < lines.length && questions.length > 0) {
    const asked = new Set(questions);
    const answered = new Set<number>();
    let gaveUp = false;
    for (const line of lines.slice(cut + 1)) {
      const m = /^[\s#>*_-]*(?:[A-Za-z](?=\d))?(?:Q)?(\d+)[.)]\**\s*(?:\**\s*(?:[A-Za-z](?=\d))?(\d+)[.)])?/.exec(line);
      if (!m) continue;
      const first = Number(m[1]);
      if (m[2] !== undefined && asked.has(first) && asked.has(Number(m[2]))) {
        gaveUp = true;
        break;
      }
      answered.add(first);
    }
    const hit = [...asked].filter((n) => answered.has(n));
    const missing = [...asked].filter((n) => !answered.has(n)).sort((a, b) => a - b);
    if (!gaveUp && hit.length > 0 && missing.length > 0) notices.push(`${ANSWER_KEY_NOTICE} ${missing.join(', ')}.`);
  }

  const body = lines.join('\n');
  return notices.length ? `${notices.join('\n')}\n\n${body}` : body;
}
