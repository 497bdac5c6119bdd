// Note bodies to sanitised HTML: on the UI thread, or in the renderer worker for long notes.
import { createMarked, toHtml, type CodeHighlighter } from './markedConfig';
import { sanitizeHtml } from './sanitize';
import { RenderWorkerClient, type WorkerFactory, type WorkerLike } from './workerClient';

const reading = createMarked('reading');

interface CacheEntry {
  input: string;
  output: string;
}
let readingCache: CacheEntry | null = null;
let highlightedCache: CacheEntry | null = null;

/** Reading flavour: code left for lazy highlighting, special fences as placeholders. */
export function renderMarkdown(body: string): string {
  if (readingCache && readingCache.input === body) return readingCache.output;
  const output = sanitizeHtml(toHtml(reading, body));
  readingCache = { input: body, output };
  return output;
}

/** True when this body would come straight from the cache. */
export function isRenderCached(body: string): boolean {
  return readingCache !== null && readingCache.input === body;
}

const defaultFactory: WorkerFactory = () =>
  typeof Worker === 'undefined'
    ? null
    : (new Worker(new URL('./renderWorker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike);

let client = new RenderWorkerClient(defaultFactory);

/** Lets tests put a fake worker (or none) in place of the module worker. */
export function setRenderWorkerFactory(factory: WorkerFactory): void {
  client = new RenderWorkerClient(factory);
  readingCache = null;
}

/** The same HTML as `renderMarkdown`, built off the UI thread when a worker can run. */
export async function renderMarkdownAsync(body: string): Promise<string> {
  if (isRenderCached(body) || !client.available()) return renderMarkdown(body);
  const html = await client.render(body);
  if (html === null) return renderMarkdown(body);
  const output = sanitizeHtml(html);
  readingCache = { input: body, output };
  return output;
}

let highlighter: Promise<CodeHighlighter> | null = null;

/** highlight.js with its common grammars, loaded once on first need. */
export function loadHighlighter(): Promise<CodeHighlighter> {
  highlighter ??= import('highlight.js/lib/common').then(({ default: hljs }) => (code: string, lang: string) =>
    hljs.getLanguage(lang) ? hljs.highlight(code, { language: lang, ignoreIllegals: true }).value : null,
  );
  return highlighter;
}

/** Code highlighted in place, diagrams kept as "mermaid" divs, no embeds: export, chat, guides. */
export async function renderMarkdownHighlighted(body: string): Promise<string> {
  if (highlightedCache && highlightedCache.input === body) return highlightedCache.output;
  const md = createMarked('highlighted', await loadHighlighter());
  const output = sanitizeHtml(toHtml(md, body));
  highlightedCache = { input: body, output };
  return output;
}
