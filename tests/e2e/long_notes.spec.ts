// A summary of a note longer than the model's context, read in the background against the
// engine stand-in: foreground questions come first, Stop keeps the parts read, a second request
// resumes from them, and a third answers from the cache at once.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { askAssistant, assistantPanel, chatRequests, openAssistant, withAi, type ReplyRule } from './ai';
import { openFromLibrary, shootThemes } from './pages';

const panel = assistantPanel;
const status = (page: Page) => panel(page).getByTestId('reading-status');

const ask = askAssistant;

// Four sections of seven 990-character paragraphs: with a context of 4096 tokens the note
// budget is 8000 characters, so the note reads in four parts of one section each.
const paragraph = (topic: number, n: number) => `Topic ${topic} paragraph ${n}. ${'Cells grow and divide. '.repeat(43)}`.slice(0, 990);
const LONG = Array.from({ length: 4 }, (_, t) => [`## Topic ${t + 1}`, ...Array.from({ length: 7 }, (_, p) => paragraph(t + 1, p + 1))].join('\n\n')).join('\n\n');

const PART_MS = 700;
// Parts and the answer to the question can be held by a file each (see holdWhile), so the test,
// not the machine's speed, decides where the reading is when the question comes and when Stop lands.
const replies = (heldParts: Record<number, string> = {}, heldAnswer?: string): ReplyRule[] => [
  ...[1, 2, 3, 4].map((i) => ({ match: `(part ${i} of 4)`, content: `Part ${i} is about topic ${i}.`, delayMs: PART_MS, holdWhile: heldParts[i] })),
  { match: 'You are responding to a request about a long document', content: 'The whole note is about cells.', chunks: 3 },
  { match: 'Which topic', content: 'Topic two, mostly.', chunks: 4, delayMs: 200, holdWhile: heldAnswer },
];

/** A file that holds a reply while it exists; `release` lets the reply go on. */
function hold(folder: string, name: string): { path: string; release: () => void } {
  const path = join(folder, name);
  writeFileSync(path, '');
  return { path, release: () => rmSync(path, { force: true }) };
}

const mapRequests = (backend: Parameters<typeof chatRequests>[0], i: number) =>
  chatRequests(backend).filter((r) => r.messages[0]?.content.includes(`(part ${i} of 4)`));

test('a long-note summary yields to a question, stops with the parts read, resumes, and then answers from the cache', async ({ page }) => {
  test.setTimeout(90_000);
  const holds = mkdtempSync(join(tmpdir(), 'vellumly-holds-'));
  const part2 = hold(holds, 'part-2');
  const part3 = hold(holds, 'part-3');
  const answerHeld = hold(holds, 'answer');
  try {
    await withAi(page, { notes: { 'Long.md': LONG }, replies: replies({ 2: part2.path, 3: part3.path }, answerHeld.path), storage: { 'vellumly-ctx-size': '4096' } }, async (backend) => {
      await openFromLibrary(page, 'Long.md');
      await openAssistant(page);
      await ask(page, 'Summarize this note.');
      await expect(panel(page).locator('[data-role="assistant"]').last()).toContainText('This document is large, so I will read it in 4 parts —');
      await expect(status(page)).toContainText(/Reading part 2 of 4 — about .* until the summary is ready…/);
      await shootThemes(page, 'reading-status');

      // A question meanwhile: once it is being answered, part 2 ends and the reading waits after it
      // until the answer is written.
      await ask(page, 'Which topic matters most?');
      const asked = () => chatRequests(backend).find((r) => r.messages.some((m) => m.content === 'Which topic matters most?'));
      await expect.poll(() => asked() !== undefined).toBe(true);
      part2.release();
      await expect(status(page)).toContainText('Summary paused at part 2 of 4 while I answer you — reading resumes right after.');
      await shootThemes(page, 'reading-paused');
      answerHeld.release();
      await expect(panel(page).locator('[data-role="assistant"]').last()).toContainText('Topic two, mostly.');
      expect(asked()?.id_slot ?? 0).toBe(0);

      // Part 3 is still being read when Stop lands.
      await expect(status(page)).toContainText('Reading part 3 of 4');
      await panel(page).getByRole('button', { name: 'Stop the background summary' }).click();
      await expect(status(page)).toBeHidden();
      part3.release();

      await ask(page, 'Summarize this note.');
      await expect(panel(page).locator('[data-role="assistant"]').last()).toContainText('I have already read 2 of the 4 parts on an earlier run, so this will be quicker.');
      const answer = panel(page).locator('[data-role="assistant"]').last();
      await expect(answer).toContainText('The whole note is about cells.', { timeout: 15_000 });
      await expect(answer).toContainText('Summarized the whole note in 4 parts.');
      await expect(status(page)).toBeHidden();
      // The parts read before Stop were not read again.
      expect(mapRequests(backend, 1)).toHaveLength(1);
      expect(mapRequests(backend, 2)).toHaveLength(1);
      expect(mapRequests(backend, 4)).toHaveLength(1);
      const reduce = chatRequests(backend).filter((r) => r.messages[0]?.content.includes('You are responding to a request about a long document'));
      expect(reduce).toHaveLength(1);
      expect(reduce[0]?.messages[1]?.content).toBe(
        [1, 2, 3, 4].map((i) => `Part ${i} of 4:\n\nPart ${i} is about topic ${i}.`).join('\n\n'),
      );

      const before = chatRequests(backend).length;
      await ask(page, 'Summarize this note.');
      const cached = panel(page).locator('[data-role="assistant"]').last();
      await expect(cached).toContainText('From an earlier reading of this note.');
      await expect(cached).toContainText('The whole note is about cells.');
      expect(chatRequests(backend).length).toBe(before);

      // An ordinary question now takes the parts the reading found relevant: every part matches
      // equally, and only the first one's full text fits the budget, so the answer rests on it.
      await ask(page, 'Which topic covers cells?');
      const oriented = panel(page).locator('[data-role="assistant"]').last();
      await expect(oriented).toContainText('Answered from part 1 of 4 in this note.', { timeout: 15_000 });
      await expect(oriented).not.toContainText('Answered from the first part of this note');
      const sent = chatRequests(backend).find((r) => r.messages.some((m) => m.content === 'Which topic covers cells?'));
      expect(sent?.messages[0]?.content).toContain('The note:\n\n## Part 1 of 4\n\n## Topic 1');
    });
  } finally {
    rmSync(holds, { recursive: true, force: true });
  }
});
