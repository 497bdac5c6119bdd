import { escapeHtml } from './html';

export type FenceKind = 'mermaid' | 'view' | 'tasks' | 'chart' | 'code';

/** Embed placeholders by fence word; the reading view mounts a component into each. */
export const EMBED_CLASSES = {
  'vellumly-view': 'vellumly-view-embed',
  'vellumly-tasks': 'vellumly-tasks-embed',
  chart: 'vellumly-chart-embed',
} as const;

/** The first whitespace-separated word of a fence's info string. */
export function fenceWord(info: string | null | undefined): string {
  return (info ?? '').trim().split(/\s+/, 1)[0] ?? '';
}

export function fenceKind(info: string | null | undefined): FenceKind {
  switch (fenceWord(info)) {
    case 'mermaid':
      return 'mermaid';
    case 'vellumly-view':
      return 'view';
    case 'vellumly-tasks':
      return 'tasks';
    case 'chart':
      return 'chart';
    default:
      return 'code';
  }
}

/** A plain code block, left for the reading view to highlight later. */
export function codeBlockHtml(word: string, text: string): string {
  const lang = escapeHtml(word);
  const cls = word === '' ? 'hljs' : `hljs language-${lang}`;
  return `<pre><code class="${cls}" data-lang="${lang}">${escapeHtml(text)}</code></pre>`;
}

/** The HTML a fenced block becomes in the reading view. */
export function readingFenceHtml(info: string | null | undefined, text: string): string {
  const word = fenceWord(info);
  if (word === 'mermaid') return `<div class="mermaid">${escapeHtml(text)}</div>`;
  if (Object.hasOwn(EMBED_CLASSES, word)) {
    const cls = EMBED_CLASSES[word as keyof typeof EMBED_CLASSES];
    return `<div class="${cls}" data-body="${escapeHtml(encodeURIComponent(text))}"></div>`;
  }
  return codeBlockHtml(word, text);
}
