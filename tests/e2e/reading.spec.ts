// The reading view in the real page against the real back end: the note dialect, diagrams,
// charts and local images, long notes rendered off the page's thread, and wikilinks.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { startWithNotes, tab, tabNamed } from './pages';

// A 1x1 PNG.
const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const reader = (page: Page) => page.locator('.reading-view .markdown-body');

// Starts the back end with the notes in the Vellumly folder and the first one named on the command
// line, which the page opens in a tab at start.
async function startWith(notes: Record<string, string | Buffer>, open: string) {
  return startWithNotes(notes, { args: (home) => [join(home, 'Vellumly', open)] });
}

async function openNote(page: Page, url: string, name: string) {
  await openApp(page, url);
  await expect(tab(page, tabNamed(name))).toHaveAttribute('aria-selected', 'true');
}

async function chooseMode(page: Page, label: 'Viewer' | 'Split View') {
  await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: label, exact: true }).click();
}


const RICH = `---
status: draft
---
# Rich note

> [!WARNING] Careful
> Body of the **warning**.

> [!tip]- Folded tip
> Hidden at first.

==marked== text with a #tag and <img src="nope" onerror="window.pwned = 1"><style>body { display: none }</style>

\`\`\`mermaid
graph TD
  A[Start] --> B[End]
  click A call alert("clicked")
\`\`\`

\`\`\`chart
{"version": 1, "data": {"columns": ["Month", "Sales"], "rows": [["Jan", 3], ["Feb", 5]]}, "template": "bar",
 "spec": {"series": [{"type": "bar", "data": [3, 5]}], "xAxis": {"type": "category", "data": ["Jan", "Feb"]}, "yAxis": {"type": "value"},
          "tooltip": {"formatter": "<img src=x onerror=window.pwned=2>"}}}
\`\`\`

![pixel](pixel.png)
`;

test('a note with callouts, a diagram, a chart and a local image renders in the viewer', async ({ page }) => {
  const backend = await startWith({ 'Rich.md': RICH, 'pixel.png': PIXEL }, 'Rich.md');
  try {
    await openNote(page, backend.url, 'Rich.md');
    await chooseMode(page, 'Viewer');
    const body = reader(page);
    await expect(body.locator('div.callout[data-callout="warning"] .callout-title')).toHaveText('Careful');
    await expect(body.locator('details.callout[data-callout="tip"]:not([open]) summary')).toHaveText('Folded tip');
    await expect(body.locator('mark')).toHaveText('marked');
    await expect(body.locator('.mermaid svg')).toBeVisible();
    await expect(body.locator('.vellumly-chart-embed canvas')).toBeVisible();
    const image = body.locator('img[alt="pixel"]');
    await expect(image).toHaveAttribute('data-local-resolved', '1');
    await expect.poll(() => image.evaluate((img: HTMLImageElement) => img.complete && img.naturalWidth)).toBe(1);
    // Nothing the note brings may run or restyle the window.
    expect(await page.evaluate(() => (window as unknown as { pwned?: number }).pwned)).toBeUndefined();
    // (Diagrams carry their own styles inside their SVG.)
    await expect(body.locator('style:not(svg style), [onerror], [onclick]')).toHaveCount(0);
    await expect(page.locator('body')).toBeVisible();
    // The properties panel sits above the note.
    await expect(page.locator('.reading-view .properties-panel')).toContainText('Properties');
  } finally {
    await backend.stop();
  }
});

test('a 100,000-character note renders in the worker and never shows an older result', async ({ page }) => {
  // Each keystroke renders the whole note again; under a loaded machine that takes a while.
  test.slow();
  const paragraph = 'Lorem ipsum dolor sit amet, consectetur adipiscing elit. ';
  const long = '# Long\n\n' + Array.from({ length: 1800 }, (_, i) => `${paragraph}${i}\n`).join('\n') + '\nEND';
  expect(long.length).toBeGreaterThan(100_000);
  const backend = await startWith({ 'Long.md': long }, 'Long.md');
  const workers: string[] = [];
  page.on('worker', (w) => workers.push(w.url()));
  // Count what goes to the render worker and what comes back, to know when no result is left.
  await page.addInitScript(() => {
    const traffic = { posted: 0, answered: 0 };
    (window as unknown as { renderTraffic: typeof traffic }).renderTraffic = traffic;
    const Native = window.Worker;
    window.Worker = class extends Native {
      constructor(url: string | URL, options?: WorkerOptions) {
        super(url, options);
        if (!/renderWorker/.test(String(url))) return;
        // Added before the page's own handler, so it counts an answer before the page uses it.
        this.addEventListener('message', () => traffic.answered++);
        const post = this.postMessage.bind(this) as (m: unknown) => void;
        this.postMessage = (m: unknown) => {
          traffic.posted++;
          post(m);
        };
      }
    };
  });
  try {
    await openNote(page, backend.url, 'Long.md');
    await chooseMode(page, 'Split View');
    const body = reader(page);
    await expect(body).toContainText('END');
    expect(workers.some((url) => /renderWorker/.test(url))).toBe(true);

    // Record every last paragraph the view ever shows while the note is typed into.
    await body.evaluate((el) => {
      const seen: string[] = [];
      (window as unknown as { seen: string[] }).seen = seen;
      new MutationObserver(() => {
        const last = el.querySelector('p:last-of-type')?.textContent;
        if (last && seen[seen.length - 1] !== last) seen.push(last);
      }).observe(el, { childList: true, subtree: true });
    });
    const pane = page.locator('.source-pane');
    await pane.locator('textarea, [contenteditable="true"]').first().click();
    await page.keyboard.press('Control+End');
    for (const letter of 'ABCDEFGH') await page.keyboard.type(letter);
    await expect(body.locator('p:last-of-type')).toHaveText('ENDABCDEFGH');
    // Every render asked for has come back and been shown: an older result would be in `seen` now.
    await page.waitForFunction(() => {
      const t = (window as unknown as { renderTraffic: { posted: number; answered: number } }).renderTraffic;
      return t.posted > 0 && t.posted === t.answered;
    });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(null)))));
    const seen = await page.evaluate(() => (window as unknown as { seen: string[] }).seen);
    const lengths = seen.map((s) => s.length);
    expect(lengths).toEqual([...lengths].sort((a, b) => a - b));
    expect(seen[seen.length - 1]).toBe('ENDABCDEFGH');
  } finally {
    await backend.stop();
  }
});

test('a wikilink click opens the target note and scrolls to its heading', async ({ page }) => {
  const filler = Array.from({ length: 120 }, (_, i) => `Line ${i}.`).join('\n\n');
  const backend = await startWith(
    {
      'Start.md': '# Start\n\nGo to [[Target Note#Far Section|the target]].\n',
      'Target Note.md': `# Target\n\n${filler}\n\n## Far Section\n\nArrived.\n`,
    },
    'Start.md',
  );
  try {
    await openNote(page, backend.url, 'Start.md');
    await chooseMode(page, 'Viewer');
    await reader(page).getByRole('link', { name: 'the target' }).click();
    await expect(tab(page, /Target Note\.md/)).toHaveAttribute('aria-selected', 'true');
    await chooseMode(page, 'Viewer');
    const heading = reader(page).locator('h2#far-section');
    await expect(heading).toBeInViewport();
  } finally {
    await backend.stop();
  }
});

test('editing a property in the viewer changes the note, which saves like any edit', async ({ page }) => {
  const backend = await startWith({ 'Props.md': '---\nstatus: draft # keep\n---\nBody\r\nline two\r\n' }, 'Props.md');
  try {
    await openNote(page, backend.url, 'Props.md');
    await chooseMode(page, 'Viewer');
    const field = page.locator('.reading-view .properties-panel').getByLabel('status value');
    await field.fill('done');
    await field.press('Enter');
    await expect(tab(page, /Props\.md \(unsaved changes\)/)).toBeVisible();
    await page.keyboard.press('Control+s');
    await expect
      .poll(() => readFileSync(join(backend.home, 'Vellumly', 'Props.md'), 'utf8'))
      .toBe('---\nstatus: done # keep\n---\nBody\r\nline two\r\n');
  } finally {
    await backend.stop();
  }
});
