// The board parser against a plain heading scan of the same 1 MiB note, then of the same note
// without its "Last Task ID:" line; prints p50 times and their ratios (goal: at most 5).
import { performance } from 'node:perf_hooks';

const [, , modulePath, roundsArg] = process.argv;
const { parse_board } = await import(modulePath);
const rounds = Number(roundsArg ?? 30);

// A realistic board: front matter, five columns, cards with meta lines, checklists and prose.
function makeBoard(targetBytes) {
  const lines = ['---', 'kanban: true', 'wip: Doing=5', '---', '# Big board', 'Last Task ID: 000', ''];
  let n = 0;
  let size = lines.join('\n').length;
  const columns = ['Backlog', 'To Do', 'Doing', 'Review', 'Done'];
  for (let c = 0; size < targetBytes; c = (c + 1) % columns.length) {
    const block = [`## ${columns[c]} ${Math.floor(n / 1000)}`, ''];
    for (let k = 0; k < 200 && size < targetBytes; k++, n++) {
      const card = [
        `### TASK-${String(n).padStart(4, '0')} | Card number ${n} about something`,
        `**Priority**: ${['High', 'Medium', 'Low'][n % 3]} | **Due**: 2026-0${1 + (n % 9)}-1${n % 10}`,
        `**Tags**: #team${n % 7} #area${n % 11} | **Assigned**: @person${n % 13}`,
        'A short description of what this card is about, with a [[link]] and some words.',
        '**Subtasks**:',
        '- [x] first step',
        '- [ ] second step',
        '',
      ];
      block.push(...card);
      size += card.join('\n').length + 1;
    }
    lines.push(...block);
  }
  return { text: lines.join('\n'), cards: n };
}

function lineScan(text) {
  const out = [];
  let start = 0;
  while (start <= text.length) {
    let end = text.indexOf('\n', start);
    if (end < 0) end = text.length;
    if (text.startsWith('##', start)) out.push(text.slice(start, end));
    start = end + 1;
  }
  return out;
}

const { text, cards } = makeBoard(1024 * 1024);
// Boards whose cards have no ids carry no "Last Task ID:" line, and the parser then looks for it
// through the whole note: that board is measured as well.
const boards = [
  { name: 'board note', text, ours: [], peer: [] },
  { name: 'without its "Last Task ID:" line', text: text.replace('Last Task ID: 000\n', ''), ours: [], peer: [] },
];
if (boards[1].text.length === text.length) throw new Error('the board lost no "Last Task ID:" line');
const p50 = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let sink = 0;
// One board after the other, so the first is measured as it always was, from a cold start.
for (const board of boards) {
  for (let i = 0; i < rounds; i++) {
    // Alternate who goes first so warm caches favour neither.
    const order = i % 2 === 0 ? ['ours', 'peer'] : ['peer', 'ours'];
    for (const who of order) {
      const t0 = performance.now();
      if (who === 'ours') sink += parse_board(board.text).columns.length;
      else sink += lineScan(board.text).length;
      board[who].push(performance.now() - t0);
    }
  }
}
for (const board of boards) {
  const model = parse_board(board.text);
  const parsedCards = model.columns.reduce((s, c) => s + c.cards.length, 0);
  if (parsedCards !== cards) throw new Error(`parsed ${parsedCards} cards, wrote ${cards}`);
}
console.log(`board note: ${(text.length / 1024).toFixed(0)} KiB, ${cards} cards, ${rounds} rounds (sink ${sink})`);
for (const { name, ours, peer } of boards) {
  console.log(`${name}: parse_board p50 ${p50(ours).toFixed(2)} ms, heading scan p50 ${p50(peer).toFixed(2)} ms, ratio ${(p50(ours) / p50(peer)).toFixed(2)} (goal <= 5)`);
}
