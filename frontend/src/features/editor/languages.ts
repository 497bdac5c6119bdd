// Which language colours a file, chosen by its extension and loaded only when needed.

import type { Extension } from '@codemirror/state';
import { fileExtension as extensionOf, isMarkdownPath as isMarkdownFile } from '../../base/model';

/** The text after the name's last "."; lower-cased; none for names like ".env". */
export function fileExtension(path: string | null | undefined): string | null {
  if (!path) return null;
  return extensionOf(path) || null;
}

export function isMarkdownPath(path: string | null | undefined): boolean {
  return !path || isMarkdownFile(path);
}

// Names of the language descriptions that the language data package loads on demand.
const BY_EXTENSION: Readonly<Record<string, string>> = {
  json: 'JSON',
  xml: 'XML', svelte: 'XML',
  yaml: 'YAML', yml: 'YAML',
  toml: 'TOML',
  ini: 'Properties files', conf: 'Properties files', env: 'Properties files',
  ts: 'TypeScript', tsx: 'TSX', js: 'JavaScript', jsx: 'JSX', mjs: 'JavaScript', cjs: 'JavaScript',
  py: 'Python',
  rs: 'Rust',
  go: 'Go',
  java: 'Java', c: 'C', h: 'C', cpp: 'C++', hpp: 'C++', cs: 'C#',
  rb: 'Ruby',
  sh: 'Shell', bash: 'Shell', zsh: 'Shell', fish: 'Shell',
  sql: 'SQL',
  css: 'CSS', scss: 'CSS', less: 'CSS',
  lua: 'Lua',
  r: 'R',
  dockerfile: 'Dockerfile',
};

/** 'markdown', the name of a language to load, or null for plain text. */
export function languageFor(path: string | null | undefined): string | null {
  if (isMarkdownPath(path)) return 'markdown';
  const ext = fileExtension(path);
  return ext ? (BY_EXTENSION[ext] ?? null) : null;
}

/** Loads a non-Markdown language; plain text (an empty extension) when the name is null. */
export async function loadLanguage(name: string | null): Promise<Extension> {
  if (name === null) return [];
  const { languages } = await import('@codemirror/language-data');
  const description = languages.find((l) => l.name === name);
  if (!description) return [];
  return description.load();
}
