import { describe, expect, it, vi } from 'vitest';
import type { ChatOptions } from '../ai';
import type { DeckCreatePayload } from '../../base/bridge/commands';
import { leitnerStep } from './leitner';
import { cardChoices, csvFileName, deckCsv, masteredPct, retakeCards } from './review';
import { NO_CARDS_MESSAGE, RETRY_MESSAGE, cutSource, deckSystemPrompt, deckUserMessage, generateDeck, parseDeck, type CardCount } from './deck';

const DAY = 86400;
const NOW = 1_700_000_000;

describe('leitnerStep', () => {
  const cases: [number, 'correct' | 'incorrect', number, number][] = [
    [1, 'correct', 2, NOW + DAY],
    [2, 'correct', 3, NOW + 3 * DAY],
    [3, 'correct', 4, NOW + 7 * DAY],
    [4, 'correct', 5, NOW + 16 * DAY],
    [5, 'correct', 5, NOW + 16 * DAY],
    ...[1, 2, 3, 4, 5].map((b): [number, 'incorrect', number, number] => [b, 'incorrect', 1, NOW]),
  ];
  it.each(cases)('box %i answered %s goes to box %i', (box, result, newBox, due) => {
    const next = leitnerStep({ box, dueAt: 0, consecutiveCorrect: 2 }, result, NOW);
    expect(next).toEqual({ box: newBox, dueAt: due, consecutiveCorrect: result === 'correct' ? 3 : 0 });
  });
});

describe('cutSource', () => {
  it('keeps a short text and cuts a long one back to a paragraph or sentence end past 7000', () => {
    expect(cutSource('short text  \n')).toBe('short text');
    const para = 'a'.repeat(9000) + '\n\n' + 'b'.repeat(8000);
    expect(cutSource(para)).toBe('a'.repeat(9000));
    const sentence = 'x'.repeat(10000) + '. ' + 'y'.repeat(8000);
    expect(cutSource(sentence)).toBe('x'.repeat(10000) + '.');
  });
  it('cuts at exactly 14000 when the last break lies before 7000', () => {
    const text = 'a'.repeat(5000) + '. ' + 'b'.repeat(20000);
    expect(cutSource(text)).toHaveLength(14000);
  });
});

describe('deck prompts', () => {
  const counts: [CardCount, string, number][] = [
    ['fewer', 'between 5 and 8', 560],
    ['standard', 'between 10 and 15', 1050],
    ['more', 'between 20 and 25', 1750],
    [7, 'between 7 and 7', 490],
  ];
  it.each(counts)('count %s asks for %s with maxTokens %i', async (count, phrase, tokens) => {
    expect(deckSystemPrompt('flashcard', 'easy', count)).toContain(`Produce ${phrase} cards at easy difficulty.`);
    const seen: ChatOptions[] = [];
    await generateDeck({
      cardType: 'flashcard',
      difficulty: 'easy',
      count,
      source: 'S',
      sourcePath: '/n.md',
      fallbackTitle: 'n',
      chat: async (o) => void (seen.push(o), o.onToken('Q: q\nA: a\nSOURCE: s')),
      create: async () => 1,
    });
    expect(seen[0]?.maxTokens).toBe(tokens);
    expect(seen[0]?.thinking).toBe(false);
  });
  it('writes the quiz prompt with its option rule and format lines', () => {
    const p = deckSystemPrompt('mcq', 'hard', 'standard');
    expect(p.split('\n\n')[0]).toBe('You write multiple-choice quiz questions from a source document, to help someone study.');
    expect(p).toContain('Produce between 10 and 15 questions at hard difficulty.');
    expect(p).toContain('Exactly one option may be correct.');
    expect(p).toContain('Begin your output with a single line "TITLE: <a short topic title, 2 to 6 words>". Then output the cards.');
    expect(p.endsWith('CORRECT: <letter A to D>\nSOURCE: <short verbatim excerpt>\n---')).toBe(true);
    expect(deckSystemPrompt('flashcard', 'hard', 'standard')).not.toContain('Exactly one option');
  });
  it('puts the focus before the source', () => {
    expect(deckUserMessage('body', ' dates ')).toBe('Focus: dates\n\nSource:\n\nbody');
    expect(deckUserMessage('body', '  ')).toBe('Source:\n\nbody');
  });
});

describe('parseDeck', () => {
  it('reads flash cards with continuations, tags in any case and a fenced answer', () => {
    const text = ['```', 'title:  Cell Biology ', 'Q: What is a cell?', 'It has two lines.', 'a:The unit of life', 'SOURCE: "Cells are units."', '----', 'q: second', 'A: two', 'source: s2', '```'].join('\n');
    const { title, cards } = parseDeck(text, 'flashcard');
    expect(title).toBe('Cell Biology');
    expect(cards).toEqual([
      { cardType: 'flashcard', prompt: 'What is a cell?\nIt has two lines.', answer: 'The unit of life', choices: [], answerIndex: -1, source: '"Cells are units."' },
      { cardType: 'flashcard', prompt: 'second', answer: 'two', choices: [], answerIndex: -1, source: 's2' },
    ]);
  });
  const quiz = (body: string) => parseDeck(body, 'mcq').cards;
  const cases: [string, string, { answer: string; choices: string[]; answerIndex: number } | null][] = [
    ['letters with ) and .', 'Q: q\nA) one\nb. two \nC) three\nCORRECT: b\nSOURCE: s', { answer: 'two', choices: ['one', 'two', 'three'], answerIndex: 1 }],
    ['a continued choice', 'Q: q\nA) one\nmore\nB) two\nCORRECT: A\nSOURCE: s', { answer: 'one\nmore', choices: ['one\nmore', 'two'], answerIndex: 0 }],
    ['nothing continues after CORRECT', 'Q: q\nA) one\nB) two\nCORRECT: B\nstray\nSOURCE: s', { answer: 'two', choices: ['one', 'two'], answerIndex: 1 }],
    ['a correct letter E', 'Q: q\nA) 1\nB) 2\nC) 3\nD) 4\nCORRECT: E\nSOURCE: s', null],
    ['one choice only', 'Q: q\nA) 1\nCORRECT: A\nSOURCE: s', null],
    ['no source', 'Q: q\nA) 1\nB) 2\nCORRECT: A', null],
    ['no question', 'A) 1\nB) 2\nCORRECT: A\nSOURCE: s', null],
  ];
  it.each(cases)('quiz block: %s', (_name, body, want) => {
    const cards = quiz(body);
    if (want === null) expect(cards).toEqual([]);
    else expect(cards).toEqual([{ cardType: 'mcq', prompt: 'q', source: 's', ...want }]);
  });
  it('drops a flash card without a SOURCE line and keeps the good one', () => {
    expect(parseDeck('Q: a\nA: b\n---\nQ: c\nA: d\nSOURCE: e', 'flashcard').cards.map((c) => c.prompt)).toEqual(['c']);
  });
});

describe('generateDeck', () => {
  const base = { cardType: 'mcq' as const, difficulty: 'medium' as const, count: 'fewer' as const, sourcePath: '/lib/Bio.md', fallbackTitle: 'Bio' };
  const good = 'TITLE: Bio Basics\nQ: q\nA) x\nB) y\nCORRECT: B\nSOURCE: s';

  it('retries exactly once with the first answer and the format reminder, then stores the deck', async () => {
    const replies = ['Sure! Here are some questions.', good];
    const seen: ChatOptions[] = [];
    const create = vi.fn(async (_p: DeckCreatePayload) => 42);
    const deck = await generateDeck({ ...base, source: 'héllo', chat: async (o) => void (seen.push(o), o.onToken(replies.shift() ?? '')), create });
    expect(seen).toHaveLength(2);
    expect(seen[1]?.messages.slice(2)).toEqual([
      { role: 'assistant', content: 'Sure! Here are some questions.' },
      { role: 'user', content: RETRY_MESSAGE },
    ]);
    expect(deck).toEqual({ deckId: 42, aidType: 'mcq', title: 'Bio Basics' });
    expect(create).toHaveBeenCalledWith({
      title: 'Bio Basics',
      sourcePath: '/lib/Bio.md',
      sourceKind: 'note',
      // FNV-1a over UTF-16 code units of the uncut source
      sourceHash: 'f1e5b55f',
      deckType: 'mcq',
      cards: [{ cardType: 'mcq', prompt: 'q', answer: 'y', choices: '["x","y"]', sourceExcerpt: 's' }],
    });
  });

  it('fails with the fixed message after two unusable answers and stores nothing', async () => {
    const create = vi.fn(async () => 1);
    let calls = 0;
    await expect(generateDeck({ ...base, source: 's', chat: async (o) => void (calls++, o.onToken('nope')), create })).rejects.toThrow(NO_CARDS_MESSAGE);
    expect(calls).toBe(2);
    expect(create).not.toHaveBeenCalled();
  });

  it('passes a model failure through and stores nothing', async () => {
    const create = vi.fn(async () => 1);
    const chat = async (o: ChatOptions) => {
      o.onToken('TITLE: half');
      throw new Error('engine crashed');
    };
    await expect(generateDeck({ ...base, source: 's', chat, create })).rejects.toThrow('engine crashed');
    expect(create).not.toHaveBeenCalled();
  });

  it.each([
    ['  Mine ', 'TITLE: Theirs', 'Mine'],
    ['  ', 'TITLE: Theirs', 'Theirs'],
    [undefined, '', 'Bio'],
  ])('title override %j over %j gives %s', async (override, titleLine, want) => {
    const body = `${titleLine}\nQ: q\nA) x\nB) y\nCORRECT: A\nSOURCE: s`;
    const deck = await generateDeck({ ...base, source: 's', ...(override !== undefined ? { titleOverride: override } : {}), chat: async (o) => o.onToken(body), create: async () => 1 });
    expect(deck.title).toBe(want);
  });
});

describe('review helpers', () => {
  it('writes CSV with every field quoted, inner quotes doubled and CR LF rows', () => {
    const csv = deckCsv([
      { prompt: 'Say "hi"', answer: 'a,b', sourceExcerpt: 'line\nbreak', box: 3 },
      { prompt: '', answer: '', sourceExcerpt: '', box: 1 },
    ]);
    expect(csv).toBe('"Question","Answer","Source","Box"\r\n"Say ""hi""","a,b","line\nbreak","3"\r\n"","","","1"');
    // Text a spreadsheet would run as a formula stays text.
    expect(deckCsv([{ prompt: '=HYPERLINK("x")', answer: '+1', sourceExcerpt: '@a', box: 2 }]).split('\r\n')[1]).toBe(
      `"'=HYPERLINK(""x"")","'+1","'@a","2"`,
    );
  });
  it.each([
    ['', 'deck.csv'],
    ['Cell Biology: Part 1!', 'Cell-Biology-Part-1-.csv'],
    ['keep_these-ones', 'keep_these-ones.csv'],
    ['Zellbiologie – Überblick', 'Zellbiologie-Überblick.csv'],
  ])('names the CSV of %j %s', (title, name) => expect(csvFileName(title)).toBe(name));

  it.each([
    [null, 0],
    [{ total: 0, dueNow: 0, mastered: 0, neverReviewed: 0 }, 0],
    [{ total: 3, dueNow: 1, mastered: 2, neverReviewed: 0 }, 67],
    [{ total: 2, dueNow: 0, mastered: 5, neverReviewed: 0 }, 100],
  ])('mastery of %j is %i %', (stats, pct) => expect(masteredPct(stats)).toBe(pct));

  it('builds the retake lists from the session log', () => {
    const deck = [3, 1, 2].map((ord) => ({ id: ord * 10, ord }));
    const log = [
      { cardId: 20, result: 'incorrect' as const },
      { cardId: 10, result: 'correct' as const },
      { cardId: 30, result: 'incorrect' as const },
    ];
    expect(retakeCards('all', deck, log).map((c) => c.id)).toEqual([10, 20, 30]);
    expect(retakeCards('missed', deck, log).map((c) => c.id)).toEqual([20, 30]);
    expect(retakeCards('missed', deck, log.slice(1, 2))).toEqual([]);
    expect(retakeCards('same', deck, log.slice(0, 2), () => 0).map((c) => c.id).sort()).toEqual([10, 20]);
  });

  it('reads quiz choices and treats unreadable ones as none', () => {
    expect(cardChoices({ choices: '["a","b"]' })).toEqual(['a', 'b']);
    expect(cardChoices({ choices: 'not json' })).toEqual([]);
    expect(cardChoices({ choices: null })).toEqual([]);
  });
});
