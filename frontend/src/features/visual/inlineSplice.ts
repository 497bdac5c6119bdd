// Writing back only what changed inside one block. The editor can write a block only in its own
// forms ("*em*" for "_em_", "&gt;" for ">", one space after a full stop), so a block written whole
// loses the note's own forms on every line it did not touch. Instead the block's old and new
// Markdown (both in the editor's forms) are compared; the one run that differs is located in the
// note's own text by lining that text up with the old Markdown, and only that run is replaced.
// Every candidate is read back and must mean what the editor holds; when none does, the block is
// written whole as before.

/** A stretch that is the same in both texts: `len` characters from `a` in one and `b` in the other. */
export interface Run {
  a: number;
  b: number;
  len: number;
}

/** Beyond this many differing characters two texts are not lined up (the block is written whole). */
export const ALIGN_MAX_EDITS = 1000;

/**
 * The common stretches of two texts, in order (a shortest edit script, Myers' algorithm); null
 * when they differ in more than `maxEdits` characters.
 */
export function alignTexts(x: string, y: string, maxEdits = ALIGN_MAX_EDITS): Run[] | null {
  let pre = 0;
  const min = Math.min(x.length, y.length);
  while (pre < min && x.charCodeAt(pre) === y.charCodeAt(pre)) pre++;
  let suf = 0;
  while (suf < min - pre && x.charCodeAt(x.length - 1 - suf) === y.charCodeAt(y.length - 1 - suf)) suf++;
  const xs = x.slice(pre, x.length - suf);
  const ys = y.slice(pre, y.length - suf);
  const middle = myers(xs, ys, maxEdits);
  if (middle === null) return null;
  const runs: Run[] = [];
  if (pre > 0) runs.push({ a: 0, b: 0, len: pre });
  for (const r of middle) runs.push({ a: r.a + pre, b: r.b + pre, len: r.len });
  if (suf > 0) runs.push({ a: x.length - suf, b: y.length - suf, len: suf });
  return runs;
}

function myers(x: string, y: string, maxEdits: number): Run[] | null {
  const n = x.length;
  const m = y.length;
  if (n === 0 || m === 0) return [];
  const limit = Math.min(n + m, maxEdits);
  const offset = limit + 1;
  let v: Int32Array = new Int32Array(2 * limit + 3);
  const trace: Int32Array[] = [];
  let found = -1;
  for (let d = 0; d <= limit && found < 0; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let i: number;
      if (k === -d || (k !== d && (v[offset + k - 1] as number) < (v[offset + k + 1] as number))) i = v[offset + k + 1] as number;
      else i = (v[offset + k - 1] as number) + 1;
      let j = i - k;
      while (i < n && j < m && x.charCodeAt(i) === y.charCodeAt(j)) {
        i++;
        j++;
      }
      v[offset + k] = i;
      if (i >= n && j >= m) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return null;
  // Walk back through the saved frontiers, collecting the diagonal (equal) stretches.
  const runs: Run[] = [];
  let i = n;
  let j = m;
  for (let d = found; d >= 0; d--) {
    v = trace[d] as Int32Array;
    const k = i - j;
    let prevK: number;
    if (d === 0) prevK = k;
    else if (k === -d || (k !== d && (v[offset + k - 1] as number) < (v[offset + k + 1] as number))) prevK = k + 1;
    else prevK = k - 1;
    const startI = d === 0 ? 0 : prevK === k + 1 ? (v[offset + prevK] as number) : (v[offset + prevK] as number) + 1;
    const startJ = d === 0 ? 0 : startI - k;
    if (i > startI) runs.push({ a: startI, b: startJ, len: i - startI });
    if (d > 0) {
      i = v[offset + prevK] as number;
      j = i - prevK;
    }
  }
  return runs.reverse();
}

/** Every place of the note's text that a position of the old Markdown stands for. */
function placesOf(pos: number, runs: Run[], oldLength: number, sourceLength: number): number[] {
  const out: number[] = [];
  if (pos === 0) out.push(0);
  for (const r of runs) {
    if (pos >= r.a && pos <= r.a + r.len) out.push(r.b + (pos - r.a));
  }
  if (pos === oldLength) out.push(sourceLength);
  return [...new Set(out)];
}

/** Whether a position lies strictly inside a common stretch (so it has one place only). */
function firm(pos: number, runs: Run[], oldLength: number): boolean {
  return pos === 0 || pos === oldLength || runs.some((r) => pos > r.a && pos < r.a + r.len);
}

/**
 * The block's new source: `source` with the run in which `oldMarkdown` and `newMarkdown` differ
 * replaced, so every other character stays as the note has it. `accept` reads a candidate back and
 * says whether it means what the editor holds. The new Markdown whole when nothing narrower passes.
 */
export function spliceInline(source: string, oldMarkdown: string, newMarkdown: string, accept: (candidate: string) => boolean): string {
  if (oldMarkdown === newMarkdown) return source;
  // The note already has the editor's forms: nothing of its own to keep.
  if (source === oldMarkdown) return newMarkdown;
  const runs = alignTexts(oldMarkdown, source);
  if (runs === null) return newMarkdown;
  const min = Math.min(oldMarkdown.length, newMarkdown.length);
  let pre = 0;
  while (pre < min && oldMarkdown.charCodeAt(pre) === newMarkdown.charCodeAt(pre)) pre++;
  let suf = 0;
  while (suf < min - pre && oldMarkdown.charCodeAt(oldMarkdown.length - 1 - suf) === newMarkdown.charCodeAt(newMarkdown.length - 1 - suf)) suf++;
  const oldLen = oldMarkdown.length;
  const srcLen = source.length;
  const tried = new Set<string>();
  const attempt = (from: number, to: number): string | null => {
    const newTo = newMarkdown.length - (oldLen - to);
    // Of the places a position stands for, those that replace the least of the note come first.
    const pairs: [number, number][] = [];
    for (const sFrom of placesOf(from, runs, oldLen, srcLen)) {
      for (const sTo of placesOf(to, runs, oldLen, srcLen)) if (sTo >= sFrom) pairs.push([sFrom, sTo]);
    }
    pairs.sort((p, q) => p[1] - p[0] - (q[1] - q[0]));
    for (const [sFrom, sTo] of pairs) {
      const candidate = source.slice(0, sFrom) + newMarkdown.slice(from, newTo) + source.slice(sTo);
      if (tried.has(candidate)) continue;
      tried.add(candidate);
      if (accept(candidate)) return candidate;
    }
    return null;
  };
  // The changed run itself; then widened out to where both texts agree again on either side.
  const from = pre;
  const to = oldLen - suf;
  const narrow = attempt(from, to);
  if (narrow !== null) return narrow;
  let wideFrom = from;
  while (!firm(wideFrom, runs, oldLen)) wideFrom--;
  let wideTo = to;
  while (!firm(wideTo, runs, oldLen)) wideTo++;
  const wide = attempt(wideFrom, wideTo);
  if (wide !== null) return wide;
  return newMarkdown;
}

/** The note's line ending: CRLF when most of its line ends are CRLF. */
export function lineEndingOf(text: string): '\n' | '\r\n' {
  let crlf = 0;
  let lf = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) {
    if (i > 0 && text.charCodeAt(i - 1) === 13) crlf++;
    else lf++;
  }
  return crlf > lf ? '\r\n' : '\n';
}

/** Text the editor wrote (LF line ends) in the note's line ending. */
export function withLineEnding(text: string, eol: '\n' | '\r\n'): string {
  return eol === '\n' ? text : text.replace(/\r?\n/g, '\r\n');
}
