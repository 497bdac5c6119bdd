// The assistant panel against the real engine that scripts/setup builds, with the tiny
// random-weight chat model the C++ tests write into the build folder (written here when missing).
// The model answers gibberish: the test asks only that a reply streams in and ends.
import { spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { expect, test } from './backend';
import { assistantComposer, assistantPanel, CHAT_MODEL_FILE, openAssistant, tools, withAi } from './ai';
import { openFromLibrary } from './pages';

const repo = resolve(__dirname, '..', '..');
const engine = join(tools, 'setup-engine', 'llama-server');
const models = join(tools, 'tiny-models');
const tinyChat = join(models, 'tiny-chat.gguf');
/** A reply of the tiny model on a loaded two-core machine, with the engine's start. */
const REPLY_TIMEOUT_MS = 120_000;

function tinyChatModel(): string | null {
  if (existsSync(tinyChat)) return tinyChat;
  const record = join(repo, 'build', 'llama-engine');
  if (!existsSync(record)) return null;
  const source = join(readFileSync(record, 'utf8').trim(), '..', 'src');
  const run = spawnSync('/usr/bin/python3', [join(repo, 'tools', 'tiny-models', 'write_tiny_models.py'), source, models], { encoding: 'utf8' });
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
      env: { VELLUMLY_LLAMA_SERVER: engine },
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
