import { describe, expect, it } from 'vitest';
import {
  answerNoteText,
  asksForSummary,
  buildChatPayload,
  chooseNoteSections,
  defaultAnswerName,
  effectiveScope,
  mapCitations,
  relativeTime,
  replaceLatex,
  sessionKey,
  streamErrorText,
  titleFromMessage,
  type NoteSource,
  type PayloadInput,
} from './chat';
import { answerTarget } from './saveAnswer';

describe('titles and session keys', () => {
  it.each([
    ['  What   is\nthis  ', 'What is this'],
    ['x'.repeat(60), `${'x'.repeat(40)}…`],
    [`${'a'.repeat(39)} bcd`, `${'a'.repeat(39)}…`],
    ['   ', 'New chat'],
  ])('%j becomes %j', (text, title) => expect(titleFromMessage(text)).toBe(title));

  it('keeps notes apart and sends note-less note chats to the general key', () => {
    expect(sessionKey('note', '/a.md')).toBe('/a.md');
    expect(sessionKey('note', '/b.md')).toBe('/b.md');
    expect(sessionKey('note', null)).toBe('__vellumly_general__');
    expect(sessionKey('library', '/a.md')).toBe('__vellumly_library__');
    expect(sessionKey('general', '/a.md')).toBe('__vellumly_general__');
  });

  it.each([
    [null, true, false, 'note'],
    [null, false, true, 'library'],
    [null, false, false, 'general'],
    ['note', false, true, 'library'],
    ['general', true, true, 'general'],
  ] as const)('picked %s with note %s and chunks %s shows %s', (picked, note, chunks, scope) =>
    expect(effectiveScope(picked, note, chunks)).toBe(scope),
  );
});

describe('relative times of the history list', () => {
  const now = new Date('2026-03-10T12:00:00Z');
  it.each([
    ['2026-03-10 12:00:30', 'now'], // in the future
    ['2026-03-10 11:59:01', 'now'],
    ['2026-03-10 11:59:00', '1m'],
    ['2026-03-10 09:00:00', '3h'],
    ['2026-03-09 12:00:01', '23h'],
    ['2026-03-09 11:00:00', 'yesterday'],
    ['2026-03-08 12:00:01', 'yesterday'],
    ['2026-03-08 12:00:00', '2d'],
    ['2026-03-03 12:00:01', '6d'],
  ])('%s reads %s', (at, text) => expect(relativeTime(at, now)).toBe(text));

  it('shows a date a week and more back', () => {
    expect(relativeTime('2026-03-01 12:00:00', now)).toBe(new Date('2026-03-01T12:00:00Z').toLocaleDateString(undefined, { month: 'short', day: 'numeric' }));
  });
});

describe('chooseNoteSections', () => {
  const note = ['# Intro', 'Opening words here.', '## Cooking', 'Boil the pasta well.', '## Gardening', 'Water the tomatoes daily.', '## Pasta sauce', 'Tomatoes and pasta together.'].join('\n');
  const sectionsOf = (text: string) => text.split('\n\n').map((s) => s.split('\n')[0]);

  it.each([
    ['the whole text when it fits', note, 'tomatoes', 10_000, [note]],
    ['the first characters for a summary request', note, 'Give me a summary', 30, [note.slice(0, 30)]],
    ['the first characters when no section matches', note, 'astronomy', 60, [note.slice(0, 60)]],
  ])('%s', (_case, text, question, budget, expected) => expect([chooseNoteSections(text, question, budget)]).toEqual(expected));

  it('keeps the first section and the best matches within the budget, in note order', () => {
    const chosen = chooseNoteSections(note, 'How do pasta and tomatoes go together?', 100);
    expect(sectionsOf(chosen)).toEqual(['# Intro', '## Pasta sauce']);
    const roomier = chooseNoteSections(note, 'How do pasta and tomatoes go together?', 120);
    expect(sectionsOf(roomier)).toEqual(['# Intro', '## Cooking', '## Pasta sauce']);
  });

  it('falls back to paragraphs when the note has no headings', () => {
    const text = 'First paragraph.\n\nSomething about cats.\n\nSomething about dogs and more dogs.';
    expect(chooseNoteSections(text, 'tell me about dogs', 60)).toBe('First paragraph.\n\nSomething about dogs and more dogs.');
  });

  it.each([
    ['Summarize this note.', true],
    ['What are the key points?', true],
    ["what's this document about", true],
    ['tl;dr please', true],
    ['What do roots do?', false],
  ])('%j asks for a summary: %s', (q, yes) => expect(asksForSummary(q)).toBe(yes));
});

describe('payloads', () => {
  const base: PayloadInput = {
    scope: 'library',
    noteAvailable: true,
    content: 'n'.repeat(2000),
    question: 'q',
    budget: 8000,
    tutor: false,
    agent: false,
    history: [{ role: 'user', content: 'q' }],
    hits: [],
    notCovered: false,
    web: [],
  };
  const hit = (path: string, len: number) => ({ path, text: 'h'.repeat(len), startOffset: 0, endOffset: len });

  it('leaves out a library hit that does not fit beside the open note, and everything after it', () => {
    const p = buildChatPayload({ ...base, hits: [hit('/a.md', 7000), hit('/b.md', 10)] });
    expect(p.noteSources).toEqual([]);
    expect(p.messages[0]?.content).toContain('The open note:');
    expect(p.messages[0]?.content).not.toContain('Notes:');
    const q = buildChatPayload({ ...base, hits: [hit('/a.md', 3000), hit('/a.md', 2000), hit('/c.md', 1001)] });
    expect(q.contextPaths).toEqual(['/a.md', '/a.md']);
    expect(q.noteSources.map((s) => s.path)).toEqual(['/a.md']);
    expect(q.messages[0]?.content).toContain('\n\nNotes:\n\n[1] a\nhhh');
  });

  it('sends the parts an earlier reading chose instead of the first part of the note, without the partial notice', () => {
    const long = { ...base, scope: 'note' as const, content: 'z'.repeat(9000) };
    const plain = buildChatPayload(long);
    expect(plain.notePartial).toBe(true);
    const chosen = buildChatPayload({ ...long, oriented: '## Part 2 of 3\n\nbody' });
    expect(chosen.notePartial).toBe(false);
    expect(chosen.messages[0]?.content.endsWith('The note:\n\n## Part 2 of 3\n\nbody')).toBe(true);
    // Other scopes never use it.
    expect(buildChatPayload({ ...base, oriented: 'ORIENTED-MARK' }).messages[0]?.content).not.toContain('ORIENTED-MARK');
  });

  it('puts web results and the not-covered note just before the question', () => {
    const p = buildChatPayload({
      ...base,
      scope: 'general',
      history: [
        { role: 'user', content: 'old' },
        { role: 'assistant', content: 'reply' },
        { role: 'user', content: 'new' },
      ],
      notCovered: true,
      web: [{ title: 'T', url: 'https://x', snippet: 'S' }],
    });
    expect(p.messages.map((m) => m.role)).toEqual(['system', 'user', 'assistant', 'system', 'system', 'user']);
    expect(p.messages[3]?.content).toContain('Web search results:\n\n[1] T\nURL: https://x\nS');
    expect(p.messages[4]?.content).toBe('Your notes do not cover this question. Answer from your general knowledge and say so.');
    expect(p.messages[0]?.content).not.toContain('The note:');
  });

  it('marks a note longer than the budget as partial in the note scope', () => {
    const p = buildChatPayload({ ...base, scope: 'note', content: 'x'.repeat(9000) });
    expect(p.notePartial).toBe(true);
    expect(p.messages[0]?.content.endsWith(`The note:\n\n${'x'.repeat(8000)}`)).toBe(true);
    expect(buildChatPayload({ ...base, scope: 'note', tutor: true, content: 'short' }).messages[0]?.content.startsWith('You are a patient one-on-one tutor')).toBe(true);
  });
});

describe('citations', () => {
  const src = (path: string): NoteSource => ({ path, name: path, quote: '', startOffset: 0, endOffset: 1 });
  const sources = [src('a'), src('b'), src('c')];
  it.each([
    ['one cited twice', 'See [2] and [2].', ['a', 'b', 'c'], 'See [1] and [1].', ['b']],
    ['renumbered to the shown order', 'B [2], C [3], A [1].', ['a', 'b', 'c'], 'B [2], C [3], A [1].', ['a', 'b', 'c']],
    ['two excerpts of one note', 'X [1] Y [3] Z [9]', ['a', 'b', 'a'], 'X [1] Y [1] Z [9]', ['a']],
    ['none cited keeps all', 'No markers.', ['a', 'b', 'c'], 'No markers.', ['a', 'b', 'c']],
    ['only unknown markers keep all', 'See [7].', ['a', 'b', 'c'], 'See [7].', ['a', 'b', 'c']],
  ])('%s', (_case, answer, paths, text, shown) => {
    const r = mapCitations(answer, paths, sources);
    expect(r.content).toBe(text);
    expect(r.sources.map((s) => s.path)).toEqual(shown);
  });
});

describe('texts around an answer', () => {
  it('keeps only the tail of a long engine output', () => {
    const head = 'llama-server did not become healthy on GPU or CPU (check engine install)';
    const output = Array.from({ length: 5000 }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    const shown = streamErrorText(`${head}\n\nEngine output:\n${output}`);
    expect(shown).toBe(`${head}\n\nEngine output:\n…${output.slice(-300)}`);
    expect(streamErrorText('plain')).toBe('plain');
    expect(streamErrorText('')).toBe("Couldn't reach the model. Try again, and if it keeps failing check Settings → Local Models.");
  });

  it.each([
    ['a \\rightarrow b', 'a → b'],
    ['$\\Rightarrow$ and $ \\leftrightarrow $', '⇒ and ↔'],
    ['x \\times y \\cdot z \\le 1 \\ge 0 \\neq 2 \\approx 3', 'x × y · z ≤ 1 ≥ 0 ≠ 2 ≈ 3'],
    ['\\to and \\mapsto but \\top stays', '→ and ↦ but \\top stays'],
  ])('%j reads %j', (latex, text) => expect(replaceLatex(latex)).toBe(text));

  it.each([
    ['## The **answer**: is [here](x)! Really, yes no', 'Chat - The answer is here x Really,'],
    ['Ends with dots...', 'Chat - Ends with dots'],
    ['a/b|c?d "e" <f>', 'Chat - abcd e f'],
  ])('names %j %j', (answer, name) => expect(defaultAnswerName(answer)).toBe(name));

  it('writes the sources under the answer', () => {
    expect(answerNoteText('  Answer  ', [], [])).toBe('Answer\n');
    expect(answerNoteText('Answer', [{ name: 'Apples' }], [{ title: 'Site', url: 'https://s', snippet: '' }])).toBe(
      'Answer\n\n---\n\nSources:\n\n- Apples\n- Site (https://s)\n',
    );
  });

  it.each([
    ['Chats/My Answer.md', { dir: '/lib/Chats', stem: 'My Answer' }],
    ['  plain  ', { dir: '/lib', stem: 'plain' }],
    ['../outside', { dir: '/lib', stem: 'Chat - x' }],
    ['a/../../b', { dir: '/lib', stem: 'Chat - x' }],
    ['', { dir: '/lib', stem: 'Chat - x' }],
    ['win\\sub\\n', { dir: '/lib/win/sub', stem: 'n' }],
  ])('saves %j inside the folder', (typed, target) => expect(answerTarget('/lib', typed, 'Chat - x')).toEqual(target));
});
