// The editor session against the host contract: what is reported when a note is opened, edited,
// echoed back, switched away from and changed from outside.
import { afterEach, describe, expect, it } from 'vitest';
import { visualEditorExtensions } from './extensions';
import { VisualSession } from './session';

interface Log {
  baselines: string[];
  changes: string[];
  ready: number;
}

const sessions: VisualSession[] = [];
afterEach(() => {
  while (sessions.length) sessions.pop()?.destroy();
});

function start(docId: string | null, body: string): { session: VisualSession; log: Log } {
  const log: Log = { baselines: [], changes: [], ready: 0 };
  const element = document.body.appendChild(document.createElement('div'));
  const session = new VisualSession(element, visualEditorExtensions(), docId, body, {
    onready: () => log.ready++,
    onbaseline: (b) => log.baselines.push(b),
    onchange: (b) => log.changes.push(b),
  });
  sessions.push(session);
  return { session, log };
}

const TYPICAL_NOTES: [string, string][] = [
  ['plain paragraphs', 'First line\nsecond line\n\nAnother paragraph.\n'],
  ['headings and lists', '# Title\n\n* one\n* two\n\n1) a\n2) b\n'],
  ['tasks with dates', '- [ ] call Bob 📅 2026-01-02\n- [x] done\n'],
  ['callouts and quotes', '> [!CAUTION]- Careful\n> text\n\n> plain quote\n'],
  ['wikilinks, tags and a table', 'See [[Plan|the plan]] #idea\n\n| a | b |\n|:--|--:|\n| 1 | 2 |\n'],
  ['code and html', '```\nx_y *z*\n```\n\n<div>kept?</div>\n\nSome _emphasis_ and __strong__.\n'],
  ['an empty note', ''],
];

describe('opening a note without typing', () => {
  it.each(TYPICAL_NOTES)('%s: reports one baseline and no change', (_name, body) => {
    const { session, log } = start('tab-1', body);
    expect(log.ready).toBe(1);
    expect(log.baselines).toHaveLength(1);
    // The host adopts the baseline and hands the same body back: nothing is reloaded or reported.
    const before = session.editor.state;
    session.show('tab-1', log.baselines[0] as string);
    expect(session.editor.state).toBe(before);
    // Showing another note and coming back reports nothing for the first one either.
    session.show('tab-2', 'other');
    session.show('tab-1', log.baselines[0] as string);
    expect(log.changes).toEqual([]);
    expect(log.baselines).toHaveLength(2);
  });
});

describe('editing and switching notes', () => {
  it('a user edit is reported once and its echo from the host changes nothing', () => {
    const { session, log } = start('a', 'hello');
    session.editor.commands.insertContentAt(session.editor.state.doc.content.size - 1, ' world');
    expect(log.changes).toEqual(['hello world']);
    const before = session.editor.state;
    session.show('a', 'hello world');
    expect(session.editor.state).toBe(before);
  });

  it('text changed from outside is loaded without being reported', () => {
    const { session, log } = start('a', 'hello');
    session.show('a', 'changed on disk');
    expect(session.serialize()).toBe('changed on disk');
    expect(log.changes).toEqual([]);
  });

  it('each note keeps its own text, selection and undo history', () => {
    const { session, log } = start('a', 'alpha');
    session.editor.commands.insertContentAt(6, '!');
    session.editor.commands.setTextSelection(3);
    session.show('b', 'beta');
    expect(session.serialize()).toBe('beta');
    // A fresh note starts a fresh history: undo does not bring alpha's edit into beta.
    expect(session.editor.commands.undo()).toBe(false);
    session.show('a', 'alpha!');
    expect(session.serialize()).toBe('alpha!');
    expect(session.editor.state.selection.from).toBe(3);
    session.editor.commands.undo();
    expect(session.serialize()).toBe('alpha');
    expect(log.changes).toEqual(['alpha!', 'alpha']);
  });

  it('a dropped note is loaded afresh the next time', () => {
    const { session, log } = start('a', 'alpha');
    session.editor.commands.insertContentAt(6, '!');
    session.show('b', 'beta');
    session.dispose('a');
    session.show('a', 'alpha');
    expect(session.serialize()).toBe('alpha');
    expect(log.baselines).toEqual(['alpha', 'beta', 'alpha']);
  });
});
