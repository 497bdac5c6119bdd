// The editor session against the host contract: what is reported when a note is opened, edited,
// echoed back, switched away from and changed from outside, and what an edit writes back.
import { afterEach, describe, expect, it } from 'vitest';
import { frontMatterFence } from '../../base/markdown';
import { visualEditorExtensions } from './extensions';
import { positionAfter } from './testPositions';
import { VisualSession } from './session';
import { RAW_SOURCE_NODE } from './splice';

interface Log {
  changes: string[];
  ids: (string | null)[];
  ready: number;
}

const sessions: VisualSession[] = [];
afterEach(() => {
  while (sessions.length) sessions.pop()?.destroy();
});

function start(docId: string | null, body: string): { session: VisualSession; log: Log } {
  const log: Log = { changes: [], ids: [], ready: 0 };
  const element = document.body.appendChild(document.createElement('div'));
  const session = new VisualSession(element, visualEditorExtensions(), docId, body, {
    onready: () => log.ready++,
    onchange: (b, id) => {
      log.changes.push(b);
      log.ids.push(id);
    },
  });
  sessions.push(session);
  return { session, log };
}

/** Types text just after the first occurrence of `word` in the document. */
function typeAfter(session: VisualSession, word: string, text: string): void {
  const at = positionAfter(session, word);
  session.editor.chain().setTextSelection(at).insertContent(text).run();
}

function changedLines(before: string, after: string): [string, string][] {
  const a = before.split('\n');
  const b = after.split('\n');
  expect(b).toHaveLength(a.length);
  return a.flatMap((line, i) => (line === b[i] ? [] : [[line, b[i] as string] as [string, string]]));
}

const files = import.meta.glob<string>('../../../../tests/fixtures/notes/*.md', { query: '?raw', import: 'default', eager: true });
const corpus = Object.entries(files).map(([path, text]) => [path.slice(path.lastIndexOf('/') + 1), text] as [string, string]);
const fixture = (name: string) => (corpus.find(([f]) => f === name) as [string, string])[1];

// A word in a plain paragraph of each note, and the one line it stands on.
const ONE_WORD: Record<string, string> = {
  'project-plan.md': 'printer',
  'research.md': 'Plain',
  'journal.md': 'wrap',
  'endings.md': 'whose',
  'reading-list.md': 'second',
};

describe('a real-shaped note through the visual editor', () => {
  it('the corpus is there', () => expect(corpus.map(([f]) => f).sort()).toEqual(Object.keys(ONE_WORD).sort()));

  it.each(corpus)('%s: shown, switched away and back: written back byte for byte, nothing reported', (_f, text) => {
    const { fence, body } = frontMatterFence(text);
    const { session, log } = start('a', body);
    expect(fence + session.serialize()).toBe(text);
    session.show('b', 'other');
    session.show('a', body);
    session.flush();
    expect(fence + session.serialize()).toBe(text);
    expect(log.changes).toEqual([]);
  });

  it.each(corpus)('%s: one changed word changes one line', (file, text) => {
    const { fence, body } = frontMatterFence(text);
    const { session, log } = start('a', body);
    typeAfter(session, ONE_WORD[file] as string, 'X');
    expect(log.changes).toEqual([]);
    session.flush();
    expect(log.changes).toHaveLength(1);
    const lines = changedLines(text, fence + (log.changes[0] as string));
    expect(lines).toHaveLength(1);
    expect((lines[0] as [string, string])[1]).toContain(`${ONE_WORD[file]}X`);
  });

  it('blocks the editor cannot show faithfully are kept raw (a paragraph with a footnote or math is not) and survive edits around them', () => {
    const text = fixture('research.md');
    const { session } = start('a', text);
    const raw: string[] = [];
    session.editor.state.doc.forEach((n) => {
      if (n.type.name === RAW_SOURCE_NODE) raw.push(String(n.attrs.source).split('\n')[0] as string);
    });
    expect(raw).toEqual([
      '<!-- draft: numbers still to be checked -->',
      '$$',
      '<details>',
      '</details>',
      '<div class="aside">A block of HTML the note keeps as written.</div>',
      '[^1]: See the appendix for the derivation.',
    ]);
    // A new paragraph at the top and a deleted heading leave every raw block as it was.
    session.editor.chain().setTextSelection(1).insertContent('New words ').run();
    session.flush();
    const out = session.serialize();
    expect(out.startsWith('# New words Notes on the model\n\n<!-- draft')).toBe(true);
    expect(out.slice(out.indexOf('<!--'))).toBe(text.slice(text.indexOf('<!--')));
  });
});

describe('editing and switching notes', () => {
  it('an edit is reported once after a quiet moment or a flush, and its echo changes nothing', async () => {
    const element = document.body.appendChild(document.createElement('div'));
    const changes: string[] = [];
    const session = new VisualSession(element, visualEditorExtensions(), 'a', 'hello\n', { onchange: (b) => changes.push(b) }, { quietMs: 5 });
    sessions.push(session);
    session.editor.commands.insertContentAt(6, ' world');
    session.editor.commands.insertContentAt(12, '!');
    expect(changes).toEqual([]);
    await new Promise((r) => setTimeout(r, 30));
    expect(changes).toEqual(['hello world!\n']);
    const before = session.editor.state;
    session.show('a', 'hello world!\n');
    expect(session.editor.state).toBe(before);
  });

  it('while typing goes on, the edit is still written back within the longest wait', async () => {
    const element = document.body.appendChild(document.createElement('div'));
    const changes: [number, string][] = [];
    const session = new VisualSession(element, visualEditorExtensions(), 'a', 'x\n', { onchange: (b) => changes.push([Date.now(), b]) }, { quietMs: 60, maxWaitMs: 150 });
    sessions.push(session);
    const started = Date.now();
    let typed = 0;
    // A key every 20 ms never leaves a quiet moment of 60 ms.
    while (Date.now() - started < 600) {
      session.editor.commands.insertContentAt(session.editor.state.doc.content.size - 1, 'k');
      typed++;
      await new Promise((r) => setTimeout(r, 20));
    }
    expect(changes.length).toBeGreaterThanOrEqual(2);
    expect((changes[0] as [number, string])[0] - started).toBeLessThan(600);
    session.flush();
    expect(changes.at(-1)?.[1]).toBe(`x${'k'.repeat(typed)}\n`);
  });

  it('text changed from outside is loaded without being reported', () => {
    const { session, log } = start('a', 'hello');
    session.show('a', 'changed on disk\n');
    expect(session.serialize()).toBe('changed on disk\n');
    expect(log.changes).toEqual([]);
  });

  it('text changed from outside while an edit waits keeps both, the edit winning on the same lines', () => {
    const { session, log } = start('a', 'one\n\ntwo\n\nthree\n');
    typeAfter(session, 'one', '!');
    typeAfter(session, 'three', '?');
    session.show('a', 'ONE\n\ntwo\n\nthree\n\nfour\n');
    expect(log.changes).toEqual(['one!\n\ntwo\n\nthree?\n\nfour\n']);
    expect(session.serialize()).toBe('one!\n\ntwo\n\nthree?\n\nfour\n');
  });

  it('an edit held back when another note is shown is reported for its own note', () => {
    const { session, log } = start('a', 'alpha');
    session.editor.commands.insertContentAt(6, '!');
    session.show('b', 'beta');
    expect(log.changes).toEqual(['alpha!']);
    expect(log.ids).toEqual(['a']);
  });

  it('each note keeps its own text, selection and undo history; undo writes the original back', () => {
    const { session, log } = start('a', '_alpha_ one\n\nsecond\n');
    session.editor.commands.insertContentAt(4, 'X');
    session.editor.commands.setTextSelection(3);
    session.show('b', 'beta');
    expect(session.serialize()).toBe('beta');
    // A fresh note starts a fresh history: undo does not bring alpha's edit into beta.
    expect(session.editor.commands.undo()).toBe(false);
    expect(log.changes).toEqual(['_alpXha_ one\n\nsecond\n']);
    session.show('a', '_alpXha_ one\n\nsecond\n');
    expect(session.editor.state.selection.from).toBe(3);
    session.editor.commands.undo();
    session.flush();
    expect(log.changes).toEqual(['_alpXha_ one\n\nsecond\n', '_alpha_ one\n\nsecond\n']);
  });

  it('a dropped note is loaded afresh the next time', () => {
    const { session } = start('a', 'alpha');
    session.editor.commands.insertContentAt(6, '!');
    session.show('b', 'beta');
    session.dispose('a');
    session.show('a', 'alpha');
    expect(session.serialize()).toBe('alpha');
    expect(session.editor.commands.undo()).toBe(false);
  });
});
