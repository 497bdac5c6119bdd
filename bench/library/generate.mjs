#!/usr/bin/env node
// Writes a synthetic note library for benchmarks and large tests. The same seed and note count
// always give the same folders, names and bytes.
//
//   node bench/library/generate.mjs --out DIR [--notes 10000] [--seed 1]
//
// Each note has front matter (title, tags, a date, sometimes aliases), inline #tags, wikilinks to
// other notes (some with aliases or headings, some to notes that do not exist), tasks, fenced
// code blocks, lists and text in several scripts. Notes sit in nested folders up to four deep;
// a few ".markdown" notes, canvases and plain text files are mixed in, and a hidden folder and a
// "node_modules" folder hold files that walks must pass over.
import { mkdirSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseLibraryArgs, rng } from './seeded.mjs';

const WORDS = [
  'river', 'lantern', 'orbit', 'meadow', 'signal', 'harbor', 'quartz', 'ember', 'atlas', 'cipher', 'willow', 'summit',
  'draft', 'ledger', 'compass', 'harvest', 'beacon', 'canvas', 'thread', 'glacier', 'pixel', 'thistle', 'vector', 'anchor',
  'café', 'naïve', 'façade', 'Übung', 'straße', 'señal', 'crème', 'smørrebrød', 'Ärger', 'ΟΔΟΣ', 'λόγος', 'Москва',
  'книга', '東京', '会議', 'メモ', '서울', 'नमस्ते', 'مرحبا', 'שלום', '🙂', '📝',
];
const TAGS = ['project', 'idea', 'reading', 'meeting', 'todo', 'journal', 'research', 'draft', 'area/home', 'area/work',
  'people', 'recipe', 'travel', 'rust', 'cpp', 'writing', 'übersicht', '日本語'];
const LANGS = ['js', 'python', 'cpp', 'bash', 'json', 'sql', ''];

function main() {
  const { notes, seed, out } = parseLibraryArgs(process.argv, 'generate.mjs');
  if (existsSync(out) && readdirSync(out).length > 0) throw new Error(`${out} is not empty`);
  const r = rng(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));
  const words = (n) => Array.from({ length: n }, () => pick(WORDS)).join(' ');

  // Folders: a tree of about notes/50 folders, up to four deep.
  const folders = [''];
  const folderCount = Math.max(1, Math.floor(notes / 50));
  for (let i = 0; i < folderCount; i++) {
    const parent = pick(folders);
    const depth = parent === '' ? 0 : parent.split('/').length;
    const base = depth >= 4 ? '' : parent;
    const name = `${pick(WORDS)} ${i}`.replace(/[\/]/g, '-');
    folders.push(base === '' ? name : `${base}/${name}`);
  }

  const titles = Array.from({ length: notes }, (_, i) => `${words(int(1, 3))} ${i}`);
  let written = 0;
  for (let i = 0; i < notes; i++) {
    const folder = pick(folders);
    const ext = r() < 0.03 ? 'markdown' : 'md';
    const title = titles[i];
    const tags = Array.from({ length: int(0, 4) }, () => pick(TAGS));
    const lines = ['---', `title: "${title}"`, `created: 2024-${String(int(1, 12)).padStart(2, '0')}-${String(int(1, 28)).padStart(2, '0')}`];
    lines.push(`tags: [${tags.map((t) => JSON.stringify(t)).join(', ')}]`);
    if (r() < 0.2) lines.push('aliases:', `  - ${words(2)}`);
    if (r() < 0.3) lines.push(`status: ${pick(['open', 'done', 'waiting'])}`, `priority: ${int(1, 5)}`);
    lines.push('---', '', `# ${title}`, '');
    const sections = int(1, 6);
    for (let s = 0; s < sections; s++) {
      if (s > 0) lines.push(`## ${words(int(1, 4))}`, '');
      lines.push(`${words(int(8, 60))}. #${pick(TAGS)} ${words(int(3, 20))}.`, '');
      const links = int(0, 4);
      for (let l = 0; l < links; l++) {
        const target = r() < 0.9 ? titles[int(0, notes - 1)] : `missing ${words(2)}`;
        const form = r();
        if (form < 0.6) lines.push(`See [[${target}]].`);
        else if (form < 0.8) lines.push(`Also [[${target}|${words(2)}]].`);
        else lines.push(`Compare [[${target}#${words(1)}]].`);
      }
      if (r() < 0.4) {
        lines.push('');
        for (let t = int(1, 5); t > 0; t--) lines.push(`- [${r() < 0.4 ? 'x' : ' '}] ${words(int(2, 8))}${r() < 0.3 ? ` 📅 2025-0${int(1, 9)}-1${int(0, 9)}` : ''}`);
      }
      if (r() < 0.25) {
        lines.push('', '```' + pick(LANGS));
        for (let c = int(1, 12); c > 0; c--) lines.push(`  value_${c} = "${words(2)}" # [[not a link]] #not-a-tag`);
        lines.push('```');
      }
      if (r() < 0.3) lines.push('', ...Array.from({ length: int(1, 5) }, () => `- ${words(int(2, 10))}`));
      lines.push('');
    }
    const dir = join(out, folder);
    mkdirSync(dir, { recursive: true });
    const file = `${title.replace(/[\/\\:*?"<>|]/g, '-')}.${ext}`;
    writeFileSync(join(dir, file), lines.join('\n'));
    written++;
  }

  // Things walks must tell apart from notes.
  const extras = Math.max(1, Math.floor(notes / 100));
  for (let i = 0; i < extras; i++) {
    const dir = join(out, pick(folders));
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `board ${i}.canvas`), JSON.stringify({ nodes: [], edges: [] }));
    writeFileSync(join(dir, `plain ${i}.txt`), words(20));
  }
  mkdirSync(join(out, '.app-settings'), { recursive: true });
  writeFileSync(join(out, '.app-settings', 'hidden.md'), '# hidden');
  mkdirSync(join(out, 'node_modules', 'dep'), { recursive: true });
  writeFileSync(join(out, 'node_modules', 'dep', 'README.md'), '# dependency');
  process.stdout.write(`${written} notes in ${folders.length} folders under ${out}\n`);
}

main();
