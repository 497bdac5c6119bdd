// Code is never scanned for tags or links. Blanking it with spaces (line breaks kept) lets
// the scanners keep offsets and line numbers of the original text.
const FENCE_OPEN = /^([ \t]*)(`{3,}|~{3,})/;
const INLINE_CODE = /`[^`\n]+`/g;

const spaces = (s: string) => (s.includes('\n') ? s.replace(/[^\n]/g, ' ') : ' '.repeat(s.length));

export function blankCode(text: string): string {
  // Most notes hold no code at all; indexing a library blanks every note twice.
  if (!text.includes('`') && !text.includes('~~~')) return text;
  const lines = text.split('\n');
  let open: { indent: string; run: string } | null = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i] ?? '';
    if (open) {
      const closing = line.replace(/\r$/, '');
      if (closing.startsWith(open.indent + open.run) && /^[ \t]*$/.test(closing.slice(open.indent.length + open.run.length))) {
        open = null;
      }
      lines[i] = spaces(line);
      continue;
    }
    const m = FENCE_OPEN.exec(line);
    if (m) {
      open = { indent: m[1] ?? '', run: m[2] ?? '' };
      lines[i] = spaces(line);
      continue;
    }
    lines[i] = line.replace(INLINE_CODE, spaces);
  }
  return lines.join('\n');
}
