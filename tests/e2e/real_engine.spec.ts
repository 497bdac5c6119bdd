// The assistant panel against the real engine that scripts/setup builds, with the tiny
// random-weight chat model the C++ tests write into the build folder (written here when missing).
// The model answers gibberish: the test asks only that a reply streams in and ends.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { assistantComposer, assistantPanel, CHAT_MODEL_FILE, openAssistant, tools, withAi } from './ai';
import { openFromLibrary, shootThemes } from './pages';

const repo = resolve(__dirname, '..', '..');
const engine = join(tools, 'setup-engine', 'llama-server');
const models = join(tools, 'tiny-models');
const tinyChat = join(models, 'tiny-chat.gguf');
/** A reply of the tiny model on a loaded two-core machine, with the engine's start. */
const REPLY_TIMEOUT_MS = 120_000;
const NO_ENGINE = 'No local engine is installed: run scripts/setup in the Vellumly source folder to build one, or set VELLUMLY_LLAMA_SERVER to a llama-server of your own.';
/** Four starts of the AI test bed, one per engine source. */
const SOURCES_TIMEOUT_MS = 240_000;

function tinyChatModel(): string | null {
  if (existsSync(tinyChat)) return tinyChat;
  const record = join(repo, 'build', 'llama-engine');
  if (!existsSync(record)) return null;
  const source = join(readFileSync(record, 'utf8').trim(), '..', 'src');
  const run = spawnSync('/usr/bin/python3', [join(repo, 'tests', 'standins', 'tiny-models', 'write_tiny_models.py'), source, models], { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`the tiny model writer failed:\n${run.stderr}`);
  return tinyChat;
}

test('a question in the assistant panel streams a reply from the real engine and ends', async ({ page }) => {
  test.skip(!existsSync(engine), 'no engine built at setup in this build (run scripts/setup)');
  const model = tinyChatModel();
  test.skip(!model, 'the tiny models cannot be written without the llama.cpp source from setup');
  test.setTimeout(REPLY_TIMEOUT_MS * 2);
  await withAi(
    page,
    {
      notes: { 'Plants.md': '# Plants\n\nRoots drink water.\n' },
      installEngine: false,
      installChatModel: false,
      env: { VELLUMLY_LLAMA_SERVER: engine, VELLUMLY_ENGINE_THREADS: '2' },
      prepare: (home) => copyFileSync(model!, join(home, '.local', 'share', 'com.tolemlabs.vellumly', 'models', CHAT_MODEL_FILE)),
    },
    async () => {
      await openFromLibrary(page, 'Plants.md');
      await openAssistant(page);
      await assistantComposer(page).fill('What do roots do?');
      await assistantComposer(page).press('Enter');
      const answer = assistantPanel(page).locator('[data-role="assistant"] .answer');
      await expect(answer).not.toBeEmpty({ timeout: REPLY_TIMEOUT_MS });
      await expect(assistantPanel(page).getByRole('button', { name: 'Send' })).toBeVisible({ timeout: REPLY_TIMEOUT_MS });
      await expect(assistantPanel(page).getByRole('alert')).toHaveCount(0);
      expect((await answer.innerText()).trim().length).toBeGreaterThan(0);
    },
  );
});

async function engineLineInSettings(page: Page) {
  await page.keyboard.press('Control+,');
  await page.getByRole('navigation', { name: 'Settings Sections' }).getByText('AI Assistant', { exact: true }).click();
  return page.getByRole('region', { name: 'AI Assistant' }).locator('.engine-line');
}

test('Settings says which engine runs and where it came from, or in one sentence how to get one', async ({ page }) => {
  test.skip(!existsSync(engine), 'no engine built at setup in this build (run scripts/setup)');
  test.setTimeout(SOURCES_TIMEOUT_MS);
  // A resource folder of its own, as an installed copy has: the catalogue (no build for this
  // platform) and the engine built at setup beside the program.
  const resources = mkdtempSync(join(tmpdir(), 'vellumly-resources-'));
  mkdirSync(join(resources, 'resources'));
  writeFileSync(join(resources, 'resources', 'engine-catalog.json'), '[]');
  mkdirSync(join(resources, 'engine'));
  symlinkSync(engine, join(resources, 'engine', 'llama-server'));
  writeFileSync(join(resources, 'engine', 'engine-release.txt'), 'v1.2.3 (abc1234)\n');
  const cases: { name: string; options: Parameters<typeof withAi>[1]; text: string }[] = [
    { name: 'built at setup', options: { installEngine: false, env: { VELLUMLY_RESOURCE_DIR: resources } }, text: 'Local engine: llama.cpp v1.2.3 (abc1234), built when Vellumly was set up.' },
    { name: 'in the engine folder', options: {}, text: "Local engine: llama.cpp, installed in Vellumly's engine folder." },
    { name: 'the user\'s own', options: { installEngine: false, env: { VELLUMLY_LLAMA_SERVER: engine } }, text: `Local engine: your own llama-server (${engine}).` },
    { name: 'none', options: { installEngine: false }, text: NO_ENGINE },
  ];
  try {
    for (const c of cases) {
      await test.step(c.name, async () => {
        const context = await page.context().browser()!.newContext();
        const tab = await context.newPage();
        await withAi(tab, c.options, async () => {
          const line = await engineLineInSettings(tab);
          await expect(line).toHaveText(c.text);
          await expect(line.getByRole('button', { name: 'Download Engine' })).toHaveCount(0);
          if (c.name === 'built at setup' || c.name === 'none') await shootThemes(tab, `engine-line-${c.name.replace(/ /g, '-')}`);
        });
      });
    }
  } finally {
    rmSync(resources, { recursive: true, force: true });
  }
});

test.describe('the setup guide', () => {
  test.use({ onboarding: true });
  test('its AI step says in one sentence how to get an engine when none is there, and offers no download', async ({ page, backend }) => {
    await openApp(page, backend.url, { onboarding: true });
    const guide = page.getByRole('dialog', { name: 'Setup Guide' });
    await guide.getByRole('button', { name: 'Next' }).click();
    await expect(guide.getByRole('heading', { level: 2 })).toHaveText('AI Assistant Model');
    await expect(guide.locator('.engine-line')).toHaveText(NO_ENGINE);
    await expect(guide.getByRole('button', { name: 'Download Engine' })).toHaveCount(0);
    await shootThemes(page, 'onboarding-engine-none');
  });
});
