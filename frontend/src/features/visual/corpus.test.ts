// The corpus check: in real-shaped notes (links whose text is code, reference links, badges,
// "<br/>", entities, escapes, CRLF, no final newline), one word typed in any paragraph, heading
// or list item changes the note by exactly that word, and nothing else.
import { afterEach, describe, expect, it } from 'vitest';
import type { Node as PmNode } from '@tiptap/pm/model';
import { frontMatterFence } from '../../base/markdown';
import { visualEditorExtensions } from './extensions';
import { VisualSession } from './session';

const files = {
  ...import.meta.glob<string>('../../../../tests/fixtures/notes/*.md', { query: '?raw', import: 'default', eager: true }),
  ...import.meta.glob<string>('../../../../tests/fixtures/edit-corpus/*.md', { query: '?raw', import: 'default', eager: true }),
};
const corpus = Object.entries(files).map(([path, text]) => [path.slice(path.lastIndexOf('/') + 1), text] as [string, string]);

/** At least this many text blocks of each note are typed in, so the check cannot pass empty. */
const MIN_BLOCKS_PER_NOTE = 3;
const TYPED = 'Q';
/** Each note opens one editor per block it types in: slow on a machine busy with builds. */
const CORPUS_NOTE_TIMEOUT_MS = 180_000;

const sessions: VisualSession[] = [];
afterEach(() => {
  while (sessions.length) sessions.pop()?.destroy();
});

function start(body: string): VisualSession {
  const element = document.body.appendChild(document.createElement('div'));
  const session = new VisualSession(element, visualEditorExtensions(), 'a', body, {});
  sessions.push(session);
  return session;
}

const count = (text: string, word: string) => text.split(word).length - 1;

/** For each text block: a word found once in the body and once in the block, and where it ends in the document. */
function targets(session: VisualSession, body: string): { word: string; pos: number }[] {
  const out: { word: string; pos: number }[] = [];
  const doc = session.editor.state.doc;
  const all = doc.textBetween(0, doc.content.size, '\n');
  doc.descendants((block: PmNode, blockPos: number) => {
    if (!block.isTextblock) return true;
    let chosen = false;
    block.forEach((child, offset) => {
      if (chosen || !child.isText) return;
      for (const m of (child.text ?? '').matchAll(/[A-Za-z]{4,}/g)) {
        const word = m[0];
        if (count(body, word) !== 1 || count(all, word) !== 1) continue;
        out.push({ word, pos: blockPos + 1 + offset + (m.index ?? 0) + word.length });
        chosen = true;
        return;
      }
    });
    return false;
  });
  return out;
}

describe('one word typed in each block of a real-shaped note changes the note by that word only', () => {
  it.each(corpus)('%s', (_file, text) => {
    const { body } = frontMatterFence(text);
    const found = targets(start(body), body);
    expect(found.length).toBeGreaterThanOrEqual(MIN_BLOCKS_PER_NOTE);
    const wrong: { word: string; got: string }[] = [];
    for (const { word, pos } of found) {
      const session = start(body);
      session.editor.chain().setTextSelection(pos).insertContent(TYPED).run();
      const at = body.indexOf(word) + word.length;
      const expected = body.slice(0, at) + TYPED + body.slice(at);
      const got = session.serialize();
      if (got !== expected) {
        const line = got.split(/\r?\n/).find((l) => l.includes(word)) ?? '(word gone)';
        wrong.push({ word, got: line });
      }
      session.destroy();
      sessions.pop();
    }
    expect(wrong).toEqual([]);
  }, CORPUS_NOTE_TIMEOUT_MS);
});
