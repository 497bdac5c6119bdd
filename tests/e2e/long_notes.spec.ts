// A summary of a note longer than the model's context, read in the background against the
// engine stand-in: foreground questions come first, Stop keeps the parts read, a second request
// resumes from them, and a third answers from the cache at once.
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
const replies = (foregroundMs: number): ReplyRule[] => [
  ...[1, 2, 3, 4].map((i) => ({ match: `(part ${i} of 4)`, content: `Part ${i} is about topic ${i}.`, delayMs: PART_MS })),
  { match: 'You are responding to a request about a long document', content: 'The whole note is about cells.', chunks: 3 },
  { match: 'Which topic', content: 'Topic two, mostly.', chunks: 4, delayMs: foregroundMs },
];

const mapRequests = (backend: Parameters<typeof chatRequests>[0], i: number) =>
  chatRequests(backend).filter((r) => r.messages[0]?.content.includes(`(part ${i} of 4)`));

test('a long-note summary yields to a question, stops with the parts read, resumes, and then answers from the cache', async ({ page }) => {
  test.setTimeout(90_000);
  await withAi(page, { notes: { 'Long.md': LONG }, replies: replies(800), storage: { 'vellumly-ctx-size': '4096' } }, async (backend) => {
    await openFromLibrary(page, 'Long.md');
    await openAssistant(page);
    await ask(page, 'Summarize this note.');
    await expect(panel(page).locator('[data-role="assistant"]').last()).toContainText('This document is large, so I will read it in 4 parts —');
    await expect(status(page)).toContainText(/Reading part [12] of 4 — about .* until the summary is ready…/);
    await shootThemes(page, 'reading-status');

    // A question meanwhile: the reading waits between parts until the answer is written.
    await ask(page, 'Which topic matters most?');
    await expect(status(page)).toContainText(/Summary paused at part \d of 4 while I answer you — reading resumes right after\./);
    await shootThemes(page, 'reading-paused');
    await expect(panel(page).locator('[data-role="assistant"]').last()).toContainText('Topic two, mostly.');
    const foreground = chatRequests(backend).find((r) => r.messages.some((m) => m.content === 'Which topic matters most?'));
    expect(foreground?.id_slot ?? 0).toBe(0);

    await expect(status(page)).toContainText('Reading part 3 of 4');
    await panel(page).getByRole('button', { name: 'Stop the background summary' }).click();
    await expect(status(page)).toBeHidden();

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
});
