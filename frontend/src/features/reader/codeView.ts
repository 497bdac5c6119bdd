// A code or text file shown read-only with syntax colouring chosen from its extension.
import { escapeHtml } from '../../base/markdown';
import { fileName } from '../../base/model';

const LANGUAGES: Readonly<Record<string, string>> = {
  js: 'javascript', mjs: 'javascript', cjs: 'javascript', jsx: 'javascript',
  ts: 'typescript', tsx: 'typescript',
  svelte: 'xml', html: 'xml', htm: 'xml', xml: 'xml', svg: 'xml',
  css: 'css', scss: 'css', less: 'css',
  json: 'json',
  yaml: 'yaml', yml: 'yaml',
  toml: 'ini', ini: 'ini', conf: 'ini',
  py: 'python',
  rs: 'rust',
  go: 'go',
  java: 'java',
  c: 'c', h: 'c',
  cpp: 'cpp', hpp: 'cpp',
  cs: 'csharp',
  rb: 'ruby',
  php: 'php',
  lua: 'lua',
  r: 'r',
  sh: 'bash', bash: 'bash', zsh: 'bash', fish: 'bash', env: 'bash', gitignore: 'bash',
  sql: 'sql',
  csv: 'plaintext', tsv: 'plaintext', txt: 'plaintext', log: 'plaintext',
  md: 'markdown', markdown: 'markdown', mdx: 'markdown',
  dockerfile: 'dockerfile',
  makefile: 'makefile',
};

/** The language of a file from its extension (or its whole name, for "Dockerfile" and the like). */
export function languageForPath(path: string | null): string | null {
  if (!path) return null;
  const name = fileName(path).toLowerCase();
  const dot = name.lastIndexOf('.');
  const ext = dot < 0 ? name : name.slice(dot + 1);
  return Object.hasOwn(LANGUAGES, ext) ? (LANGUAGES[ext] as string) : null;
}

/** JSON pretty-printed with two-space indentation; text that does not parse is left as it is. */
export function prettyJson(text: string): string {
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}

export type Highlight = (code: string, lang: string) => string | null;

/** The code view's HTML: highlighted when the highlighter knows the language, else escaped. */
export function codeViewHtml(text: string, lang: string | null, highlight: Highlight | null): string {
  const source = lang === 'json' ? prettyJson(text) : text;
  if (lang && highlight) {
    try {
      const lit = highlight(source, lang);
      if (lit !== null) return `<pre class="code-view"><code class="hljs language-${escapeHtml(lang)}">${lit}</code></pre>`;
    } catch {
      // Plain text below.
    }
  }
  return `<pre class="code-view"><code>${escapeHtml(source)}</code></pre>`;
}
