// The study tab's review screens against the real study back end: answers stored one by one,
// the results page, retakes, a restart that resumes the boxes, quiz feedback, rename and CSV.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Browser, Page } from '@playwright/test';
import { expect, openApp, startBackend, test, type Backend } from './backend';
import { invokeInPage, shootThemes, tab } from './pages';

type Card = { id: number; box: number; dueAt: number; prompt: string };

const flashDeck = {
  title: 'Cells',
  sourcePath: '/nowhere/Cells.md',
  sourceKind: 'note',
  sourceHash: '0',
  deckType: 'flashcard',
  cards: [
    { cardType: 'flashcard', prompt: 'What holds a cell together?', answer: 'The membrane', choices: null, sourceExcerpt: 'The membrane holds the cell.' },
    { cardType: 'flashcard', prompt: 'What makes energy?', answer: 'Mitochondria', choices: null, sourceExcerpt: 'Mitochondria make energy.' },
    { cardType: 'flashcard', prompt: 'Where is DNA kept?', answer: 'The nucleus', choices: null, sourceExcerpt: '' },
  ],
};

const quizDeck = {
  ...flashDeck,
  title: 'Cell "Basics": quiz',
  deckType: 'mcq',
  cards: [
    { cardType: 'mcq', prompt: 'What makes energy?', answer: 'Mitochondria', choices: '["Ribosome","Mitochondria","Wall"]', sourceExcerpt: 'Mitochondria make energy.' },
    { cardType: 'mcq', prompt: 'Where is DNA kept?', answer: 'Nucleus', choices: '["Nucleus","Vacuole"]', sourceExcerpt: '' },
  ],
};

/** Opens the page in a fresh browser context whose stored tabs show the deck's study tab. */
async function openDeckTab(browser: Browser, backend: Backend, deckId: number, aidType: string): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  const state = {
    activeTabId: 's',
    tabs: [{ id: 's', kind: 'study', path: null, name: 'Deck', content: '', savedContent: '', isUnsaved: false, deckId, aidType }],
  };
  await page.addInitScript((s) => localStorage.setItem('vellumly-tabs-state', s), JSON.stringify(state));
  await openApp(page, backend.url);
  // A first start opens Help beside the restored tabs.
  await tab(page, /^Deck/).click();
  return page;
}

async function boxes(page: Page, deckId: number): Promise<number[]> {
  const got = await invokeInPage<{ cards: Card[] }>(page, 'study_deck_get', { deckId });
  return got.cards.map((c) => c.box);
}

test('flash cards: keys store each answer, the results offer only the misses, a restart resumes the boxes', async ({ page, browser }) => {
  const root = mkdtempSync(join(tmpdir(), 'vellumly-e2e-'));
  let backend = await startBackend({ root });
  try {
    await openApp(page, backend.url);
    const deckId = await invokeInPage<number>(page, 'study_deck_create', { payload: flashDeck });
    let review = await openDeckTab(browser, backend, deckId, 'flashcard');
    const session = review.getByTestId('flashcard-session');
    await expect(session.getByText('Card 1 of 3')).toBeVisible();
    await expect(session.getByText('Level 1 of 5')).toBeVisible();
    await review.keyboard.press('Space');
    await expect(review.getByTestId('flashcard')).toContainText('"The membrane holds the cell."');
    await shootThemes(review, 'study-flashcard');
    const download = review.waitForEvent('download');
    await session.getByRole('button', { name: 'Download CSV' }).click();
    const file = await download;
    expect(file.suggestedFilename()).toBe('Cells.csv');
    expect(readFileSync(await file.path(), 'utf8')).toBe(
      '"Question","Answer","Source","Box"\r\n"What holds a cell together?","The membrane","The membrane holds the cell.","1"\r\n' +
        '"What makes energy?","Mitochondria","Mitochondria make energy.","1"\r\n"Where is DNA kept?","The nucleus","","1"',
    );

    await review.keyboard.press('2');
    await expect(session.getByText('Card 2 of 3')).toBeVisible();
    // The card turned back for the next one.
    await expect(review.getByTestId('flashcard')).toContainText('Question');
    await review.keyboard.press('1');
    await expect(session.getByText('Card 3 of 3')).toBeVisible();
    await review.keyboard.press('2');

    const results = review.getByTestId('session-results');
    await expect(results.getByText('Session Complete')).toBeVisible();
    await expect(results.getByTestId('got')).toHaveText('2');
    await expect(results.getByTestId('missed')).toHaveText('1');
    // The missed card is due now; nothing is mastered yet.
    await expect(results.getByTestId('due')).toHaveText('1');
    await expect(results.getByText('0%')).toBeVisible();
    await shootThemes(review, 'study-results');
    expect(await boxes(review, deckId)).toEqual([2, 1, 2]);

    const missedOnly = results.getByRole('button', { name: /Only The Ones You Missed/ });
    await expect(missedOnly).toContainText('Focus on the 1 you did not get');
    await missedOnly.click();
    await expect(session.getByText('Card 1 of 1')).toBeVisible();
    await expect(review.getByTestId('flashcard')).toContainText('What makes energy?');
    await review.getByRole('button', { name: 'Got It' }).click();
    await expect(results.getByTestId('missed')).toHaveText('0');
    await expect(results.getByRole('button', { name: /Only The Ones You Missed/ })).toBeDisabled();
    await expect(results.getByRole('button', { name: /Same Cards, Reshuffled/ })).toContainText('1');
    expect(await boxes(review, deckId)).toEqual([2, 2, 2]);
    await review.context().close();

    // The boxes live in the back end's database: a new start shows where the cards stand.
    await backend.stop();
    backend = await startBackend({ root });
    review = await openDeckTab(browser, backend, deckId, 'flashcard');
    await expect(review.getByTestId('flashcard-session').getByText('Level 2 of 5')).toBeVisible();
    expect(await boxes(review, deckId)).toEqual([2, 2, 2]);
    await review.context().close();
  } finally {
    await backend.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('a quiz marks the right and the wrong pick, renames its deck and keeps the new title', async ({ page, browser, backend }) => {
  await openApp(page, backend.url);
  const deckId = await invokeInPage<number>(page, 'study_deck_create', { payload: quizDeck });
  const review = await openDeckTab(browser, backend, deckId, 'mcq');
  const quiz = review.getByTestId('quiz-session');
  await expect(quiz.getByText('Question 1 of 2')).toBeVisible();
  await quiz.getByRole('button', { name: /Ribosome/ }).click();
  await expect(quiz.getByRole('status')).toHaveText(/Not quite\s*The correct answer is Mitochondria\. Grounded in: "Mitochondria make energy\."/);
  await expect(quiz.getByRole('button', { name: /Mitochondria/ })).toHaveClass(/correct/);
  await expect(quiz.getByRole('button', { name: /Ribosome/ })).toHaveClass(/wrong/);
  await shootThemes(review, 'study-quiz');
  const stored = await invokeInPage<{ cards: Card[] }>(review, 'study_deck_get', { deckId });
  expect(stored.cards.map((c) => c.box)).toEqual([1, 1]);
  await quiz.getByRole('button', { name: 'Next Question' }).click();
  // Letter keys pick an option.
  await review.keyboard.press('a');
  await expect(quiz.getByRole('status')).toHaveText(/Correct\s*Nucleus is correct\./);
  expect(await boxes(review, deckId)).toEqual([1, 2]);

  await quiz.getByRole('button', { name: 'Finish' }).click();
  await expect(review.getByTestId('session-results').getByTestId('got')).toHaveText('1');
  await review.getByRole('button', { name: 'All Cards' }).click();
  await review.getByTestId('quiz-session').getByTitle('Rename deck').click();
  const input = review.getByRole('textbox', { name: 'Rename deck' });
  await input.fill('Organelles');
  await input.press('Enter');
  await expect(tab(review, /^Organelles/)).toBeVisible();
  expect((await invokeInPage<{ deck: { title: string } }>(review, 'study_deck_get', { deckId })).deck.title).toBe('Organelles');
  await review.context().close();
});
