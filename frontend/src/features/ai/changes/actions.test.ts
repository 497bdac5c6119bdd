import { describe, expect, it } from 'vitest';
import { AGENT_INSTRUCTIONS, actionTitle, parseActionBlocks, validateAction, type AgentAction } from './actions';
import { addCardsToCanvasText, appendSection, applyAgentAction, newCanvasDoc, type AgentFileOps, type AgentUiOps } from './applyAction';

const block = (json: string, fence = '```') => `${fence}vellumly-action\n${json}\n${fence}`;
const long = 'x'.repeat(70);

describe('checking a proposed action', () => {
  const card = { title: 'T', text: 'body' };
  it.each([
    { value: [], reason: 'not a JSON object' },
    { value: null, reason: 'not a JSON object' },
    { value: { verb: 'deleteNote', path: 'a.md' }, reason: 'unknown verb "deleteNote"' },
    { value: { verb: 7 }, reason: 'unknown verb "7"' },
    { value: { verb: long }, reason: `unknown verb "${'x'.repeat(64)}..."` },
    { value: { verb: 'createNote', content: 'x' }, reason: 'missing path' },
    { value: { verb: 'createNote', path: '  ', content: 'x' }, reason: 'missing path' },
    { value: { verb: 'createNote', path: `${'a'.repeat(510)}.md`, content: 'x' }, reason: `path "${'a'.repeat(64)}..." is longer than 512 characters` },
    { value: { verb: 'createNote', path: 'a\\b.md', content: 'x' }, reason: 'path "a\\b.md" must use forward slashes' },
    { value: { verb: 'createNote', path: 'C:/b.md', content: 'x' }, reason: 'path "C:/b.md" must not contain a colon' },
    { value: { verb: 'createNote', path: '/etc/b.md', content: 'x' }, reason: 'path "/etc/b.md" must be workspace-relative' },
    { value: { verb: 'createNote', path: 'a/../b.md', content: 'x' }, reason: 'path "a/../b.md" must not traverse upward' },
    { value: { verb: 'createNote', path: 'a//b.md', content: 'x' }, reason: 'path "a//b.md" must not traverse upward' },
    { value: { verb: 'createNote', path: './b.md', content: 'x' }, reason: 'path "./b.md" must not traverse upward' },
    { value: { verb: 'createNote', path: 'b.txt', content: 'x' }, reason: 'path "b.txt" must end with .md' },
    { value: { verb: 'addToCanvas', path: 'b.md', cards: [card] }, reason: 'path "b.md" must end with .canvas' },
    { value: { verb: 'createNote', path: 'dir/ .MD', content: 'x' }, reason: 'path "dir/ .MD" is missing a file name' },
    { value: { verb: 'createNote', path: 'a.md', content: '  ' }, reason: 'missing content' },
    { value: { verb: 'appendToNote', path: 'a.md', content: 5 }, reason: 'missing content' },
    { value: { verb: 'editNote', path: 'a.md' }, reason: 'missing edits' },
    { value: { verb: 'createNote', path: 'a.md', content: 'é'.repeat(32769) }, reason: 'content is larger than 64 KB' },
    { value: { verb: 'editNote', path: 'a.md', edits: 'x'.repeat(65537) }, reason: 'edits is larger than 64 KB' },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: [] }, reason: 'missing cards' },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: {} }, reason: 'missing cards' },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: Array(101).fill(card) }, reason: 'more than 100 cards' },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: ['x'] }, reason: 'malformed card' },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: [{ title: 'a' }] }, reason: 'card title and text must be strings' },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: [{ title: ' ', text: '' }] }, reason: 'empty card' },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: [{ title: 'a', text: 'x'.repeat(65536) }] }, reason: 'cards are larger than 64 KB in total' },
    { value: { verb: 'createCanvas', path: 'b.canvas', cards: [card], edges: {} }, reason: 'malformed edges' },
    { value: { verb: 'createCanvas', path: 'b.canvas', cards: [card], edges: Array(101).fill({ from: 0, to: 0 }) }, reason: 'more than 100 edges' },
    { value: { verb: 'createCanvas', path: 'b.canvas', cards: [card], edges: [3] }, reason: 'malformed edge' },
    { value: { verb: 'createCanvas', path: 'b.canvas', cards: [card], edges: [{ from: 0, to: 1 }] }, reason: 'edge points at a card index that does not exist' },
    { value: { verb: 'createCanvas', path: 'b.canvas', cards: [card], edges: [{ from: 0.5, to: 0 }] }, reason: 'edge points at a card index that does not exist' },
    { value: { verb: 'createCanvas', path: 'b.canvas', cards: [card], edges: [{ from: 0, to: 0, label: 1 }] }, reason: 'edge label must be a string' },
    {
      value: { verb: 'createCanvas', path: 'b.canvas', cards: [{ title: 'a', text: 'x'.repeat(65000) }], edges: [{ from: 0, to: 0, label: 'y'.repeat(600) }] },
      reason: 'cards are larger than 64 KB in total',
    },
  ])('refuses with "$reason"', ({ value, reason }) => {
    expect(validateAction(value)).toEqual({ ok: false, reason });
  });

  it.each<{ value: unknown; action: AgentAction }>([
    { value: { verb: 'createNote', path: 'Notes/Plan.MD', content: 'hi', extra: 1 }, action: { verb: 'createNote', path: 'Notes/Plan.MD', content: 'hi' } },
    { value: { verb: 'editNote', path: 'a.md', edits: 'e' }, action: { verb: 'editNote', path: 'a.md', edits: 'e' } },
    { value: { verb: 'addToCanvas', path: 'b.canvas', cards: [{ title: '', text: 't', x: 1 }] }, action: { verb: 'addToCanvas', path: 'b.canvas', cards: [{ title: '', text: 't' }] } },
    {
      value: { verb: 'createCanvas', path: 'b.Canvas', cards: [{ title: 'a', text: '' }, { title: 'b', text: '' }], edges: [{ from: 0, to: 1, label: 'l', z: 1 }, { from: 1, to: 0 }] },
      action: { verb: 'createCanvas', path: 'b.Canvas', cards: [{ title: 'a', text: '' }, { title: 'b', text: '' }], edges: [{ from: 0, to: 1, label: 'l' }, { from: 1, to: 0 }] },
    },
    { value: { verb: 'createCanvas', path: 'b.canvas', cards: [{ title: 'a', text: '' }] }, action: { verb: 'createCanvas', path: 'b.canvas', cards: [{ title: 'a', text: '' }], edges: [] } },
  ])('accepts $action.verb $action.path, dropping unknown fields', ({ value, action }) => {
    expect(validateAction(value)).toEqual({ ok: true, action });
  });

  it.each<[AgentAction, string]>([
    [{ verb: 'createNote', path: 'a.md', content: 'x' }, 'Create note a.md'],
    [{ verb: 'appendToNote', path: 'a.md', content: 'x' }, 'Add to note a.md'],
    [{ verb: 'editNote', path: 'a.md', edits: 'x' }, 'Edit note a.md'],
    [{ verb: 'createCanvas', path: 'b.canvas', cards: [], edges: [] }, 'Create canvas b.canvas'],
    [{ verb: 'addToCanvas', path: 'b.canvas', cards: [] }, 'Add cards to canvas b.canvas'],
  ])('titles a card: %s', (action, title) => expect(actionTitle(action)).toBe(title));
});

describe('action blocks in an answer', () => {
  const note = (n: number) => block(`{"verb":"createNote","path":"n${n}.md","content":"c"}`);

  it('eleven valid blocks give ten actions and one reason', () => {
    const answer = Array.from({ length: 11 }, (_, i) => note(i)).join('\n');
    const parsed = parseActionBlocks(answer);
    expect(parsed.actions).toHaveLength(10);
    expect(parsed.invalid).toEqual(['more than 10 actions in one message']);
  });

  it.each([
    {
      name: 'prose around two blocks keeps one blank line between paragraphs',
      answer: `I propose:\n\n${note(1)}\n\n${note(2)}\n\nReview them.`,
      actions: 2,
      invalid: [],
      stripped: 'I propose:\n\nReview them.',
    },
    { name: 'a block glued to prose leaves nothing behind', answer: `Before\n${note(1)}\nAfter`, actions: 1, invalid: [], stripped: 'Before\nAfter' },
    {
      name: 'an action block inside a four-backquote fence is ordinary code',
      answer: '````markdown\n' + note(1) + '\n````\nend',
      actions: 0,
      invalid: [],
      stripped: '````markdown\n' + note(1) + '\n````\nend',
    },
    {
      name: 'malformed JSON is reported and stays in the prose',
      answer: `Look:\n${block('{"verb": "createNote", path}')}`,
      actions: 0,
      invalid: ['block is not valid JSON'],
      stripped: `Look:\n${block('{"verb": "createNote", path}')}`,
    },
    { name: 'tilde fences and other tags are not actions', answer: `${block('{}', '~~~')}\n\`\`\`json\n{}\n\`\`\``, actions: 0, invalid: [], stripped: `${block('{}', '~~~')}\n\`\`\`json\n{}\n\`\`\`` },
    { name: 'an invalid action is reported with its reason', answer: block('{"verb":"createNote","path":"../x.md","content":"c"}'), actions: 0, invalid: ['path "../x.md" must not traverse upward'] },
    { name: 'blank lines elsewhere are kept as they are', answer: `a\n\n\nb\n${note(1)}`, actions: 1, invalid: [], stripped: 'a\n\n\nb' },
    { name: 'an indented fence and an unclosed block', answer: `   \`\`\`vellumly-action\n{"verb":"createNote","path":"a.md","content":"c"}`, actions: 1, invalid: [], stripped: '' },
  ])('$name', ({ answer, actions, invalid, stripped }) => {
    const parsed = parseActionBlocks(answer);
    expect(parsed.actions).toHaveLength(actions);
    expect(parsed.invalid).toEqual(invalid);
    if (stripped !== undefined) expect(parsed.stripped).toBe(stripped);
  });

  it('the agent instructions ask for the fenced form and forbid claiming success', () => {
    const lines = AGENT_INSTRUCTIONS.split('\n');
    expect(lines[0]).toMatch(/^You can additionally propose file actions/);
    expect(lines.find((l) => l.startsWith('Verbs: createNote {path, content} makes a NEW markdown note (fails if the path exists);'))).toBeTruthy();
    expect(lines.at(-1)).toMatch(/say only that you are proposing it\.$/);
    // The example editNote object is itself a valid action.
    const parsed = parseActionBlocks(AGENT_INSTRUCTIONS);
    expect(parsed.invalid).toEqual([]);
    expect(parsed.actions.map((a) => a.verb)).toEqual(['createNote', 'editNote']);
  });
});

describe('cards placed on a canvas', () => {
  it('a new canvas lays cards in rows of three with numbered edges', () => {
    const doc = newCanvasDoc(
      [
        { title: 'One', text: '  body  ' },
        { title: '', text: 'two' },
        { title: 'c', text: '' },
        { title: 'd', text: 'x' },
      ],
      [{ from: 0, to: 3, label: 'leads' }, { from: 1, to: 2 }],
    );
    expect(doc.nodes.map((n) => [n.id, n.x, n.y, n.width, n.height, n.text])).toEqual([
      ['agent-1', 0, 0, 320, 220, '## One\n\nbody'],
      ['agent-2', 380, 0, 320, 220, 'two'],
      ['agent-3', 760, 0, 320, 220, '## c\n\n'],
      ['agent-4', 0, 280, 320, 220, '## d\n\nx'],
    ]);
    expect(doc.edges).toEqual([
      { id: 'agent-edge-1', fromNode: 'agent-1', toNode: 'agent-4', label: 'leads' },
      { id: 'agent-edge-2', fromNode: 'agent-2', toNode: 'agent-3' },
    ]);
  });

  it('added cards go below the lowest node, from the leftmost x, skipping taken ids, keeping unknown keys', () => {
    const existing = {
      nodes: [
        { id: 'agent-1', type: 'text', x: 40, y: 0, width: 100, height: 50, text: 'a' },
        { id: 'n', type: 'text', x: -20, y: 100, width: 100, height: 30, text: 'b', mine: true },
      ],
      edges: [],
      meta: 'kept',
    };
    const out = JSON.parse(addCardsToCanvasText(JSON.stringify(existing), [{ title: 'x', text: 'y' }, { title: '', text: 'z' }]));
    expect(out.meta).toBe('kept');
    expect(out.nodes[1].mine).toBe(true);
    expect(out.nodes.slice(2).map((n: { id: string; x: number; y: number }) => [n.id, n.x, n.y])).toEqual([
      ['agent-2', -20, 190],
      ['agent-3', 360, 190],
    ]);
  });

  it('an unreadable canvas gives the reader message', () => {
    expect(() => addCardsToCanvasText('not json', [{ title: 'a', text: 'b' }])).toThrow('This canvas file is not valid JSON.');
  });

  it.each([
    ['', 'New', 'New\n'],
    ['\n\n', 'New\n\n', 'New\n'],
    ['# Old\n\n\n', 'More\n', '# Old\n\nMore\n'],
  ])('a section appended to %j', (note, content, expected) => expect(appendSection(note, content)).toBe(expected));
});

/** A workspace in memory, with hooks to simulate a file appearing or changing meanwhile. */
function world(initial: Record<string, string> = {}) {
  const disk = new Map(Object.entries(initial));
  const log: string[] = [];
  const files: AgentFileOps = {
    resolve: async (p) => {
      if (p.includes('outside')) throw new Error('That path is outside the workspace.');
      return `/w/${p}`;
    },
    exists: async (p) => disk.has(p),
    read: async (p) => {
      const t = disk.get(p);
      if (t === undefined) throw new Error('That file could not be found.');
      return t;
    },
    create: async (p, t) => {
      if (disk.has(p)) return false;
      disk.set(p, t);
      log.push(`create ${p}`);
      return true;
    },
    update: async (p, change) => {
      const t = change(disk.get(p)!);
      disk.set(p, t);
      log.push(`update ${p}`);
      return t;
    },
  };
  const ui: AgentUiOps & { reviews: string[]; dirty: Set<string>; open_: Set<string>; active: string | null } = {
    reviews: [],
    dirty: new Set(),
    open_: new Set(),
    active: null,
    open: async (p) => void log.push(`open ${p}`),
    isOpenTab: (p) => ui.open_.has(p),
    isDirtyNote: (p) => ui.dirty.has(p),
    refreshOpenNote: (p) => void log.push(`refresh ${p}`),
    applyToOpenNote: async () => null,
    reviewEditInNote: async (p, text, label) => {
      ui.reviews.push(`${label}: ${p}\n${text}`);
      return true;
    },
    isActiveCanvas: (p) => ui.active === p,
    addToActiveCanvas: () => true,
    resolveOpenCanvasPath: () => null,
  };
  return { disk, log, files, ui };
}

describe('applying an action', () => {
  it('createNote writes a new note and opens it', async () => {
    const w = world();
    expect(await applyAgentAction({ verb: 'createNote', path: 'a.md', content: 'hi' }, w.files, w.ui)).toEqual({ ok: true });
    expect(w.disk.get('/w/a.md')).toBe('hi');
    expect(w.log).toEqual(['create /w/a.md', 'open /w/a.md']);
  });

  it('createNote on an existing note queues the whole rewrite for review and writes nothing', async () => {
    const w = world({ '/w/a.md': 'old' });
    expect(await applyAgentAction({ verb: 'createNote', path: 'a.md', content: 'new' }, w.files, w.ui)).toEqual({ ok: true });
    expect(w.ui.reviews).toEqual(['The assistant rewrote this note: /w/a.md\nnew']);
    expect(w.disk.get('/w/a.md')).toBe('old');
    delete w.ui.reviewEditInNote;
    expect(await applyAgentAction({ verb: 'createNote', path: 'a.md', content: 'new' }, w.files, w.ui)).toEqual({ ok: false, reason: 'a.md already exists.' });
  });

  it('a note that appears between the check and the write takes the exists branch', async () => {
    const w = world();
    const create = w.files.create;
    w.files.create = async (p, t) => {
      w.disk.set(p, 'theirs');
      return create(p, t);
    };
    await applyAgentAction({ verb: 'appendToNote', path: 'a.md', content: 'mine' }, w.files, w.ui);
    expect(w.disk.get('/w/a.md')).toBe('theirs\n\nmine\n');
  });

  it.each([
    { name: 'closed note: appended and an open clean tab refreshed', dirty: false, result: { ok: true }, text: '# A\n\nadded\n' },
    { name: 'unsaved tab: refused', dirty: true, result: { ok: false, reason: 'a.md has unsaved changes. Save or close it first.' }, text: '# A\n' },
  ])('appendToNote, $name', async ({ dirty, result, text }) => {
    const w = world({ '/w/a.md': '# A\n' });
    if (dirty) w.ui.dirty.add('/w/a.md');
    expect(await applyAgentAction({ verb: 'appendToNote', path: 'a.md', content: 'added' }, w.files, w.ui)).toEqual(result);
    expect(w.disk.get('/w/a.md')).toBe(text);
  });

  it('appendToNote on a note with a buffer goes through the buffer', async () => {
    const w = world({ '/w/a.md': '# A\n' });
    w.ui.applyToOpenNote = async () => 'queued';
    expect(await applyAgentAction({ verb: 'appendToNote', path: 'a.md', content: 'added' }, w.files, w.ui)).toEqual({ ok: true });
    expect(w.log).toEqual([]);
  });

  const edits = (...pairs: [string, string][]) => pairs.map(([s, r]) => `<<<<<<< SEARCH\n${s}\n=======\n${r}\n>>>>>>> REPLACE`).join('\n');
  it.each<{ name: string; disk: Record<string, string>; edits: string; reason: string }>([
    { name: 'missing note', disk: {}, edits: edits(['a', 'b']), reason: 'a.md does not exist.' },
    { name: 'no blocks', disk: { '/w/a.md': 'x' }, edits: 'just prose', reason: 'No SEARCH/REPLACE edit blocks were found for a.md.' },
    {
      name: 'unlocatable',
      disk: { '/w/a.md': 'one two' },
      edits: edits(['one', '1'], [`missing   text\n${'y'.repeat(90)}`, '']),
      reason: `Could not locate the text to edit in a.md: "missing text ${'y'.repeat(67)}..."`,
    },
    {
      name: 'ambiguous',
      disk: { '/w/a.md': 'one one' },
      edits: edits(['one', '1']),
      reason: 'The text to edit in a.md is ambiguous (appears more than once) or overlaps another edit; make the SEARCH blocks unique: "one"',
    },
    {
      name: 'overlapping',
      disk: { '/w/a.md': 'one two three' },
      edits: edits(['one two', 'x'], ['two three', 'y']),
      reason: 'The text to edit in a.md is ambiguous (appears more than once) or overlaps another edit; make the SEARCH blocks unique: "one two"',
    },
  ])('editNote refuses: $name', async ({ disk, edits: e, reason }) => {
    const w = world(disk);
    expect(await applyAgentAction({ verb: 'editNote', path: 'a.md', edits: e }, w.files, w.ui)).toEqual({ ok: false, reason });
    expect(w.ui.reviews).toEqual([]);
  });

  it('editNote sends the edited text to review', async () => {
    const w = world({ '/w/a.md': 'one two three' });
    expect(await applyAgentAction({ verb: 'editNote', path: 'a.md', edits: edits(['one', '1'], ['three', '3']) }, w.files, w.ui)).toEqual({ ok: true });
    expect(w.ui.reviews).toEqual(['The assistant edited this note: /w/a.md\n1 two 3']);
  });

  it('canvas actions: create refuses an existing board, add goes to the active view or the file', async () => {
    const w = world({ '/w/b.canvas': '{"nodes":[],"edges":[]}' });
    const cards = [{ title: 'T', text: 'x' }];
    expect(await applyAgentAction({ verb: 'createCanvas', path: 'b.canvas', cards, edges: [] }, w.files, w.ui)).toEqual({ ok: false, reason: 'b.canvas already exists.' });
    expect(await applyAgentAction({ verb: 'createCanvas', path: 'c.canvas', cards, edges: [] }, w.files, w.ui)).toEqual({ ok: true });
    expect(JSON.parse(w.disk.get('/w/c.canvas')!).nodes[0].id).toBe('agent-1');

    w.ui.active = '/w/b.canvas';
    expect(await applyAgentAction({ verb: 'addToCanvas', path: 'b.canvas', cards }, w.files, w.ui)).toEqual({ ok: true });
    expect(w.disk.get('/w/b.canvas')).toBe('{"nodes":[],"edges":[]}');

    w.ui.active = null;
    w.ui.open_.add('/w/b.canvas');
    expect(await applyAgentAction({ verb: 'addToCanvas', path: 'b.canvas', cards }, w.files, w.ui)).toEqual({ ok: false, reason: 'b.canvas is open. Close the canvas first.' });

    w.ui.open_.clear();
    expect(await applyAgentAction({ verb: 'addToCanvas', path: 'b.canvas', cards }, w.files, w.ui)).toEqual({ ok: true });
    expect(JSON.parse(w.disk.get('/w/b.canvas')!).nodes).toHaveLength(1);

    w.disk.set('/w/b.canvas', '[1]');
    expect(await applyAgentAction({ verb: 'addToCanvas', path: 'b.canvas', cards }, w.files, w.ui)).toEqual({ ok: false, reason: 'This canvas file does not contain a canvas document.' });
  });

  it('a path the workspace refuses fails with its message', async () => {
    const w = world();
    expect(await applyAgentAction({ verb: 'createNote', path: 'outside.md', content: 'x' }, w.files, w.ui)).toEqual({ ok: false, reason: 'That path is outside the workspace.' });
  });
});
