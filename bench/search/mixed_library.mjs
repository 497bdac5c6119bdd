#!/usr/bin/env node
// Writes a deterministic library of notes in several scripts for the search benchmark and the
// differential test: each note is mostly Russian (Cyrillic), Greek, Chinese and Japanese (CJK) or
// accented Latin (French, German, Spanish, Polish), with some English, sentence-initial capitals
// and the odd heading in capitals, so that case folding beyond ASCII is on every search's path.
//
//   node bench/search/mixed_library.mjs --out DIR [--notes 10000] [--seed 1]
import { mkdirSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { parseLibraryArgs, rng } from '../library/seeded.mjs';

// The benchmark's query words are chosen against these lists: "библиотека" is in about one note
// in eight, "дирижабль", "αερόπλοιο" and "飛行船" in none (but in a hidden folder).
const SCRIPTS = {
  cyrillic: {
    words: ['река', 'фонарь', 'орбита', 'луг', 'сигнал', 'гавань', 'кварц', 'уголь', 'атлас', 'шифр', 'ива', 'вершина',
      'черновик', 'книга', 'компас', 'урожай', 'маяк', 'холст', 'нить', 'ледник', 'вектор', 'якорь', 'встреча', 'задача',
      'проект', 'заметка', 'время', 'город', 'Москва', 'письмо', 'дорога', 'ёлка', 'объём', 'щука', 'жёлтый'],
    rare: 'библиотека',
  },
  greek: {
    words: ['ποτάμι', 'φανάρι', 'τροχιά', 'λιβάδι', 'σήμα', 'λιμάνι', 'χαλαζίας', 'άνθρακας', 'άτλας', 'κρυπτογράφημα',
      'ιτιά', 'κορυφή', 'σχέδιο', 'βιβλίο', 'πυξίδα', 'συγκομιδή', 'φάρος', 'καμβάς', 'νήμα', 'παγετώνας', 'λόγος', 'οδός',
      'σημείωση', 'συνάντηση', 'εργασία', 'πόλη', 'Αθήνα', 'θάλασσα', 'ψυχή', 'ώρα', 'ΟΔΟΣ', 'Σωκράτης'],
    rare: 'βιβλιοθήκη',
  },
  cjk: {
    words: ['川', '提灯', '軌道', '草原', '信号', '港', '水晶', '残り火', '地図', '暗号', '柳', '頂上', '下書き', '台帳',
      '羅針盤', '収穫', '灯台', '画布', '糸', '氷河', '東京', '会議', 'メモ', 'ノート', '計画', '図書館', '時間', '北京',
      '学生', '問題', 'プロジェクト', '研究', 'データ', '서울', '회의'],
    rare: '図書館',
    joiner: '',
  },
  latin: {
    words: ['café', 'naïve', 'façade', 'Übung', 'straße', 'señal', 'crème', 'smørrebrød', 'Ärger', 'élève', 'garçon',
      'déjà', 'über', 'Größe', 'mañana', 'niño', 'corazón', 'łódź', 'źródło', 'żółw', 'année', 'forêt', 'fenêtre',
      'Zürich', 'Ångström', 'São', 'coração', 'işık', 'çiçek', 'Škoda', 'město', 'river', 'meadow', 'ledger'],
    rare: 'bibliothèque',
  },
};
const KINDS = Object.keys(SCRIPTS);
const ENGLISH = ['note', 'draft', 'meeting', 'idea', 'see', 'also', 'the', 'and', 'with', 'for', 'plan'];

function capitalise(word) {
  return word.charAt(0).toLocaleUpperCase('und') + word.slice(1);
}

function main() {
  const { notes, seed, out } = parseLibraryArgs(process.argv, 'mixed_library.mjs');
  if (existsSync(out) && readdirSync(out).length > 0) throw new Error(`${out} is not empty`);
  const r = rng(seed);
  const pick = (list) => list[Math.floor(r() * list.length)];
  const int = (lo, hi) => lo + Math.floor(r() * (hi - lo + 1));

  const folders = [''];
  const folderCount = Math.max(1, Math.floor(notes / 50));
  for (let i = 0; i < folderCount; i++) {
    const parent = pick(folders);
    const depth = parent === '' ? 0 : parent.split('/').length;
    const base = depth >= 4 ? '' : parent;
    const name = `${pick(SCRIPTS[pick(KINDS)].words)} ${i}`;
    folders.push(base === '' ? name : `${base}/${name}`);
  }

  for (let i = 0; i < notes; i++) {
    const script = SCRIPTS[KINDS[i % KINDS.length]];
    const joiner = script.joiner ?? ' ';
    const word = () => (r() < 0.08 ? pick(ENGLISH) : pick(script.words));
    const sentence = () => {
      const n = int(4, 18);
      const parts = Array.from({ length: n }, word);
      if (r() < 0.05) parts[int(0, n - 1)] = script.rare;
      return capitalise(parts.join(joiner)) + (joiner === '' ? '。' : '.');
    };
    const title = `${Array.from({ length: int(1, 3) }, () => pick(script.words)).join(' ')} ${i}`;
    const lines = ['---', `title: "${title}"`, `created: 2024-${String(int(1, 12)).padStart(2, '0')}-${String(int(1, 28)).padStart(2, '0')}`, '---', '', `# ${title}`, ''];
    for (let s = int(1, 5); s > 0; s--) {
      const heading = Array.from({ length: int(1, 3) }, word).join(' ');
      lines.push(`## ${r() < 0.3 ? heading.toLocaleUpperCase('und') : heading}`, '');
      lines.push(Array.from({ length: int(2, 8) }, sentence).join(' '), '');
      if (r() < 0.4) lines.push(...Array.from({ length: int(1, 4) }, () => `- ${sentence()}`), '');
      if (r() < 0.3) lines.push(`See [[${pick(script.words)} ${int(0, notes - 1)}]].`, '');
    }
    const dir = join(out, pick(folders));
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, `${title.replace(/[\/\\:*?"<>|]/g, '-')}.md`), lines.join('\n'));
  }
  mkdirSync(join(out, '.hidden'), { recursive: true });
  writeFileSync(join(out, '.hidden', 'skipped.md'), 'дирижабль αερόπλοιο 飛行船');
  process.stdout.write(`${notes} notes in ${folders.length} folders under ${out}\n`);
}

main();
