// The front matter block: only at the very start of a note, optionally after a byte-order mark.
// The YAML inside is taken lazily, so the first closing "---" line ends the block.
const FRONT_MATTER = /^\uFEFF?---[ \t]*\r?\n(?:([\s\S]*?)\r?\n)?---[ \t]*(?:\r?\n|$)/;

export interface FrontMatterSplit {
  frontmatter: string | null;
  body: string;
}

export interface FrontMatterFence {
  fence: string;
  body: string;
}

export function splitFrontMatter(text: string): FrontMatterSplit {
  const m = FRONT_MATTER.exec(text);
  if (!m) return { frontmatter: null, body: text };
  return { frontmatter: m[1] ?? '', body: text.slice(m[0].length) };
}

/** The block exactly as written, so an editor that hides it can put it back byte for byte. */
export function frontMatterFence(text: string): FrontMatterFence {
  const m = FRONT_MATTER.exec(text);
  if (!m) return { fence: '', body: text };
  return { fence: m[0], body: text.slice(m[0].length) };
}

export type GeneratedKind = 'document' | 'mind-map';

const GENERATED_MARK = '> AI-generated';
const MIND_MAP_MARK = '> AI-generated Mind Map';

export function generatedKind(text: string): GeneratedKind | null {
  const start = text.trimStart();
  if (start.startsWith(MIND_MAP_MARK)) return 'mind-map';
  if (start.startsWith(GENERATED_MARK)) return 'document';
  return null;
}

/** Classes for the text area of a note; the mind-map class is only used by the reading view. */
export function generatedClasses(text: string, readingView: boolean): string[] {
  const kind = generatedKind(text);
  if (kind === null) return [];
  if (kind === 'mind-map' && readingView) return ['generated-doc', 'mind-map-doc'];
  return ['generated-doc'];
}
