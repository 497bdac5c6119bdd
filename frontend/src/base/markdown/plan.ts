// The Day Planner's section of a daily note: time blocks written as checkbox lines under "## Plan".

export interface PlanBlock {
  /** Minutes since midnight. */
  start: number;
  end: number;
  title: string;
  done: boolean;
  /** Targets of the wikilinks in the title (the part before a "|" alias). */
  links: string[];
  /** Zero-based line number in the note. */
  line: number;
  raw: string;
}

export interface PlanSection {
  /** Line of the "## Plan" heading. */
  heading: number;
  /** First line after the section (the next level-1 or level-2 heading, or the line count). */
  end: number;
}

export const PLAN_HEADING = '## Plan';

const PLAN_LINE = /^[ \t]*- (?:\[([ xX])\] )?(\d{2}):(\d{2})-(\d{2}):(\d{2}) (.*)$/;
const SECTION_END = /^#{1,2}\s/;
const WIKILINK = /\[\[([^\]\n]*?)\]\]/g;

const stripCr = (line: string) => line.replace(/\r$/, '');

export function planSection(text: string): PlanSection | null {
  const lines = text.split('\n');
  const heading = lines.findIndex((l) => stripCr(l).trim() === PLAN_HEADING);
  if (heading < 0) return null;
  let end = heading + 1;
  while (end < lines.length && !SECTION_END.test(stripCr(lines[end] ?? '').trim())) end++;
  return { heading, end };
}

export function parsePlanLine(line: string, index: number): PlanBlock | null {
  const raw = stripCr(line);
  const m = PLAN_LINE.exec(raw);
  if (!m) return null;
  const [sh, sm, eh, em] = [m[2], m[3], m[4], m[5]].map(Number) as [number, number, number, number];
  const title = (m[6] ?? '').trim();
  if (title === '' || sh > 23 || sm > 59) return null;
  // 24:00 is the only end past the last minute of the day.
  if (!(eh === 24 && em === 0) && (eh > 23 || em > 59)) return null;
  const links = [...title.matchAll(WIKILINK)].map((w) => (w[1] ?? '').split('|')[0]!.trim());
  return { start: sh * 60 + sm, end: eh * 60 + em, title, done: m[1] === 'x' || m[1] === 'X', links, line: index, raw: line };
}

/** The time blocks of the note's plan section, in line order. */
export function parsePlan(text: string): PlanBlock[] {
  const section = planSection(text);
  if (!section) return [];
  const lines = text.split('\n');
  const blocks: PlanBlock[] = [];
  for (let i = section.heading + 1; i < section.end; i++) {
    const block = parsePlanLine(lines[i] ?? '', i);
    if (block) blocks.push(block);
  }
  return blocks;
}
