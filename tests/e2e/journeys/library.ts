// A person's own notes as they bring them to a first start: about thirty notes spread over
// sub-folders, linked across them, with tags, tasks and images kept in a shared folder.
import { deflateSync } from 'node:zlib';

/** A real (tiny, one colour) PNG, so an image that loads has a width. */
export function tinyPng(rgb: [number, number, number] = [40, 120, 200]): Buffer {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf: Buffer) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff]! ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const size = 8;
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: size }, () => rgb).flat())]);
  const raw = Buffer.concat(Array.from({ length: size }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const journal = Object.fromEntries(
  Array.from({ length: 10 }, (_, i) => {
    const day = `2026-06-${String(i + 1).padStart(2, '0')}`;
    const before = i === 0 ? '[[Weekly Review]]' : `[[2026-06-${String(i).padStart(2, '0')}]]`;
    return [`Journal/2026/${day}.md`, `# ${day}\n\nWorked on [[Alpha]], see ${before}. #journal\n`];
  }),
);

/** "YYYY-MM-DD" of the local day `days` from today (the page reads dates the same way). */
export function dayFromToday(days: number, now = new Date()): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() + days);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

/** Chores with dates around the day the journey runs: one due today, two overdue, one later. */
export const CHORES = [
  `- [ ] Pay the gas bill 📅 ${dayFromToday(0)}`,
  `- [ ] Renew the passport 📅 ${dayFromToday(-2)}`,
  `- [ ] Return the library books 📅 ${dayFromToday(-9)}`,
  `- [ ] Book the dentist 📅 ${dayFromToday(7)}`,
];

/** The notes, by path inside the chosen folder. */
export const FIRST_HOUR_NOTES: Record<string, string | Buffer> = {
  'Index.md': '# Index\n\nStart at [[Alpha]], [[Health]], [[2026-06-01]] and [[Quick ideas]]; food is in [Recipes](Recipes.md).\n',
  'Contacts.md': '# Contacts\n\nAda, Grace and Linus. See [[Meeting Notes]].\n',
  'Recipes.md': '# Recipes\n\nA casserole with potatoes. [[Garden]] grows the herbs.\n',
  'Someday.md': '# Someday\n\nLearn the cello. Visit [[Nowhere Note]] one day. Back to [[Index]].\n',
  'Glossary.md': '# Glossary\n\nTerms used in [[Beta]] and [[Gamma]].\n',
  'Meeting Notes.md': '# Meeting Notes\n\nDecided to start [[Delta]] with [[Contacts]]. #work\n',
  'Weekly Review.md': '# Weekly Review\n\nLook at [[Someday]], [[Glossary]] and [[Reading List]].\n',
  'Projects/Alpha.md': '# Alpha\n\nThe first project. #project\n\n![Diagram](../attachments/diagram.png)\n\nNext: [[Beta]].\n',
  'Projects/Beta.md': '# Beta\n\nFollows [[Alpha]]. #project\n',
  'Projects/Setup.md': '# Setup\n\nHow [[Beta]] is built:\n\n```js\n// the port Beta listens on\nconst port = 8080;\nexport function start() { return listen(port, \"beta\"); }\n```\n\nRun `npm start` after it.\n',
  'Projects/Gamma.md': '# Gamma\n\nBuilt on [[Old Plan]]. #project\n',
  'Projects/Delta.md': '# Delta\n\nSee [[Epsilon]] and [[Retro 2025]]. #project\n',
  'Projects/Epsilon.md': '# Epsilon\n\n![Photo](../attachments/photo.png)\n\nBack to [[Delta]]. #project\n',
  'Projects/Archive/Old Plan.md': '# Old Plan\n\nSuperseded by [[Gamma]].\n',
  'Projects/Archive/Retro 2025.md': '# Retro 2025\n\nWhat [[Delta]] taught us.\n',
  'Areas/Health.md': '# Health\n\nRun three times a week; see [[Garden]]. #area\n',
  'Areas/Finance.md': '# Finance\n\nBudget in [[Weekly Review]]. #area\n',
  'Areas/Garden.md': '# Garden\n\n- [ ] Plant tulips #garden\n- [x] Buy compost\n\nAlso [[Recipes]].\n',
  'Areas/Reading List.md': '# Reading List\n\nBooks for [[Travel]]. #area\n',
  'Areas/Travel.md': '# Travel\n\nThe ferry to Zanzibar leaves at dawn. [[Finance]] pays. #area\n',
  'Inbox/Quick ideas.md': '# Quick ideas\n\n- a garden bench\n',
  'Areas/Chores.md': `# Chores\n\n${CHORES.join('\n')}\n`,
  ...journal,
  'attachments/diagram.png': tinyPng([40, 120, 200]),
  'attachments/photo.png': tinyPng([200, 80, 40]),
};

export const NOTE_COUNT = Object.keys(FIRST_HOUR_NOTES).filter((p) => p.endsWith('.md')).length;

/** A second folder the person drops on the window later: it holds the note one link was missing. */
export const DROPPED_NOTES: Record<string, string> = {
  'Nowhere Note.md': '# Nowhere Note\n\nFound at last. Back to [[Someday]].\n',
  'Sprints/Sprint 1.md': '# Sprint 1\n\nQuokka review of [[Alpha]].\n',
};
