import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from './backend';
import { withNotes } from './pages';

function localDate(d: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

const readOrNull = (path: string) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

/** Shows a sidebar panel, through the "More views" menu when its tab does not fit. */
async function showPanel(page: import('@playwright/test').Page, title: string) {
  const tab = page.getByRole('tablist', { name: 'Sidebar views' }).getByRole('tab', { name: title, exact: true });
  if (await tab.count()) await tab.click();
  else {
    await page.getByRole('button', { name: 'More views' }).click();
    await page.getByRole('menuitem', { name: title }).click();
  }
}

async function shoot(page: import('@playwright/test').Page, name: string) {
  if (!process.env.VELLUMLY_SCREENSHOTS) return;
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.screenshot({ path: join(process.env.VELLUMLY_SCREENSHOTS, `${name}-${theme}.png`) });
  }
}

test('Home parks a thought into the inbox note and ticks a task due today', async ({ page }) => {
  const today = localDate(new Date());
  await withNotes(
    page,
    { 'Projects/Plan.md': `# Plan\n\n- [ ] Send the report 📅 ${today}\n- [ ] Later thing 📅 2999-01-01\n` },
    async (backend) => {
      await page.getByRole('button', { name: 'Home', exact: true }).click();
      const home = page.getByTestId('home');
      await expect(home.getByTestId('home-digest')).toHaveText('1 task due today.');

      await home.getByLabel('Jot a thought').fill('  Call the printer  ');
      await home.getByRole('button', { name: 'Add to Inbox' }).click();
      const inbox = join(backend.home, 'Vellumly', 'Inbox', 'inbox.md');
      await expect.poll(() => readOrNull(inbox)).toBe('# Inbox\n- [ ] Call the printer\n');
      await expect(home.getByTestId('home-digest')).toHaveText('1 task due today, 1 to sort in your inbox.');
      await expect(page.getByRole('button', { name: 'Inbox, 1 to sort' })).toBeVisible();
      await shoot(page, 'home');

      await home.getByRole('checkbox').first().check();
      const plan = join(backend.home, 'Vellumly', 'Projects', 'Plan.md');
      await expect.poll(() => readOrNull(plan)).toBe(`# Plan\n\n- [x] Send the report 📅 ${today}\n- [ ] Later thing 📅 2999-01-01\n`);
      await expect(home.getByTestId('home-digest')).toHaveText('Nothing due today, 1 to sort in your inbox.');
    },
  );
});

test('the Tasks panel lists open tasks by due date and completes a repeating one on disk', async ({ page }) => {
  await withNotes(
    page,
    { 'Chores.md': '- [ ] Water plants 🔁 every 2 weeks 📅 2026-01-30\n- [ ] Someday\n' },
    async (backend) => {
      await showPanel(page, 'Tasks');
      const panel = page.getByTestId('tasks-panel');
      await expect(panel.getByRole('heading', { name: /Overdue/ })).toBeVisible();
      await expect(panel.getByRole('heading', { name: /No date/ })).toBeVisible();
      await shoot(page, 'tasks-panel');
      await panel.getByRole('checkbox', { name: /Complete: Water plants/ }).check();
      await expect
        .poll(() => readOrNull(join(backend.home, 'Vellumly', 'Chores.md')))
        .toBe('- [x] Water plants 🔁 every 2 weeks 📅 2026-01-30\n- [ ] Water plants 🔁 every 2 weeks 📅 2026-02-13\n- [ ] Someday\n');
      await expect(panel.getByRole('checkbox', { name: /Complete: Water plants/ })).toHaveCount(1);
    },
  );
});
