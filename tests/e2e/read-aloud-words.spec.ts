// Read Aloud follows the built-in voice word by word on a fresh profile: the word being spoken
// is marked in the page, the marks move forward through the note's words, and the progress bar
// moves with them.
import { join } from 'node:path';
import { expect, openApp, test } from './backend';
import { shootThemes, startWithNotes, tab, tabNamed } from './pages';

test.use({
  launchOptions: {
    executablePath: process.env.VELLUMLY_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  },
});

const PARAGRAPH = 'Morning light came through the window of the old house, and we read the letters slowly.';
const NOTE = ['# Letters', '', PARAGRAPH, ''].join('\n');
// How often the page is sampled for the marked word: well under the length of a spoken word.
const SAMPLE_MS = 10;

test('the word being read is marked and moves forward through the note, word by word', async ({ page }) => {
  test.setTimeout(90_000);
  const backend = await startWithNotes({ 'letters.md': NOTE }, { args: (home) => [join(home, 'Vellumly', 'letters.md')] });
  try {
    await openApp(page, backend.url);
    await expect(tab(page, tabNamed('letters.md'))).toHaveAttribute('aria-selected', 'true');
    await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Viewer', exact: true }).click();
    const view = page.locator('.reading-view');
    await view.getByRole('button', { name: 'Read Aloud', exact: true }).click();

    // Every change of the marked word, with the progress bar's width at that moment.
    await page.evaluate((every) => {
      const seen: { word: string; fill: number }[] = [];
      (window as unknown as { seenWords: typeof seen }).seenWords = seen;
      let last = '';
      setInterval(() => {
        const marked = CSS.highlights.get('tts-word');
        const word = marked ? [...marked].map((r) => r.toString()).join('') : '';
        if (!word || word === last) return;
        last = word;
        const fill = document.querySelector<HTMLElement>('.reading-view .progress .fill');
        seen.push({ word, fill: fill ? parseFloat(fill.style.width) : -1 });
      }, every);
    }, SAMPLE_MS);

    const progress = view.getByTestId('read-aloud-progress');
    await expect(progress).toHaveAttribute('data-word', /^\d+$/, { timeout: 30_000 });
    await shootThemes(page, 'read-aloud-word');
    await expect(view.getByRole('button', { name: 'Read Aloud', exact: true })).toBeVisible({ timeout: 60_000 });
    await expect(page.locator('.read-aloud-error')).toHaveCount(0);
    // Nothing stays marked once reading has ended.
    expect(await page.evaluate(() => CSS.highlights.has('tts-word'))).toBe(false);

    const seen = await page.evaluate(() => (window as unknown as { seenWords: { word: string; fill: number }[] }).seenWords);
    const words = ['Letters', ...PARAGRAPH.split(/[^A-Za-z]+/).filter(Boolean)];
    // Each marked word is the next word of the note or one a little further on (a word shorter
    // than a sample can pass unseen), never an earlier one.
    let at = -1;
    for (const { word } of seen) {
      const next = words.indexOf(word, at + 1);
      expect(next, `"${word}" after word ${at} in ${JSON.stringify(seen.map((s) => s.word))}`).toBeGreaterThan(at);
      expect(next - at).toBeLessThanOrEqual(3);
      at = next;
    }
    expect(seen.length).toBeGreaterThanOrEqual(Math.ceil(words.length * 0.75));
    expect(at).toBe(words.length - 1);
    // Within the paragraph the bar grows with the words, not only when a chunk starts.
    const fills = seen.slice(1).map((s) => s.fill);
    for (let i = 1; i < fills.length; i++) expect(fills[i]).toBeGreaterThanOrEqual(fills[i - 1] as number);
    expect(new Set(fills).size).toBeGreaterThan(fills.length / 2);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});
