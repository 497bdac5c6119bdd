// The setup guide against the real back end: shown at a first start, left with "Exit Setup",
// replayed from Settings, and walked through with the AI stand-ins (an installed chat model, the
// embedding model downloaded from the model host stand-in).
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openApp, test } from './backend';
import { shootThemes } from './pages';
import { startAiBackend, shimMissingEngineCommands } from './ai';

test.use({ onboarding: true });

const guide = (page: Page) => page.getByRole('dialog', { name: 'Setup Guide' });


test('the guide shows at a first start, "Exit Setup" at step 2 ends it for good, and "Show Again" starts it over', async ({ page, backend }) => {
  await openApp(page, backend.url, { onboarding: true });
  await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Welcome to Vellumly');
  await shootThemes(page, 'onboarding-welcome');
  await guide(page).getByRole('button', { name: 'Next' }).click();
  await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('AI Assistant Model');
  await expect(guide(page).locator('[aria-current="step"]')).toContainText('AI Model');
  await guide(page).getByRole('button', { name: 'Exit Setup' }).click();
  await expect(guide(page)).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('vellumly-onboarding-v3-complete'))).toBe('true');

  await openApp(page, backend.url, { onboarding: true });
  await expect(page.getByRole('button', { name: 'Settings', exact: true })).toBeVisible();
  await expect(guide(page)).toHaveCount(0);

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('dialog', { name: 'Settings' }).getByRole('button', { name: 'Show Again' }).click();
  await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Welcome to Vellumly');
});

test('from first start to "Get Started": the installed model is offered, a folder and note search are set up', async ({ page }) => {
  const EMBEDDING = 'embeddinggemma-300M-Q8_0.gguf';
  const backend = await startAiBackend({
    installEngine: true,
    installChatModel: true,
    installEmbeddingModel: false,
    hostFiles: { [`tolemlabs/vellumly-models/${EMBEDDING}`]: Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(256 * 1024, 3)]) },
  });
  try {
    await shimMissingEngineCommands(page, backend);
    const notes = join(backend.home, 'Notes');
    mkdirSync(notes, { recursive: true });
    await openApp(page, backend.url, { onboarding: true });
    await guide(page).getByRole('button', { name: 'Next' }).click();

    // The installed model is chosen and needs no download.
    const models = guide(page).getByRole('radiogroup', { name: 'Chat model' });
    await expect(models.getByRole('radio', { checked: true })).toContainText('Installed');
    await shootThemes(page, 'onboarding-model');
    await guide(page).getByRole('button', { name: 'Next', exact: true }).click();

    await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Your Library');
    await page.evaluate((p) => (window as unknown as { vellumlyBridge: { invoke(n: string, a: object): Promise<unknown> } }).vellumlyBridge.invoke('plugin:vellumly-test|dialog_answers', { answers: [p] }), notes);
    await guide(page).getByRole('button', { name: /Add a Folder/ }).click();
    await expect(guide(page)).toContainText(notes);
    await guide(page).getByRole('button', { name: 'Download' }).click();
    await expect(guide(page).getByText('✓ Installed')).toBeVisible({ timeout: 20_000 });
    expect(existsSync(join(backend.modelsDir, EMBEDDING))).toBe(true);
    await shootThemes(page, 'onboarding-library');
    await guide(page).getByRole('button', { name: 'Next', exact: true }).click();

    await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Dictation');
    await shootThemes(page, 'onboarding-dictation');
    await guide(page).getByRole('button', { name: 'Skip for Now' }).click();

    await expect(guide(page).getByRole('heading', { level: 2 })).toHaveText('Read-Aloud Voice');
    await expect(guide(page).getByRole('tab', { name: /Balanced/ })).toHaveAttribute('aria-selected', 'true');
    await expect(guide(page).getByRole('radio', { checked: true })).toContainText('Emma');
    await shootThemes(page, 'onboarding-voice');
    // A voice that is not installed is not stored as the Read Aloud voice.
    await guide(page).getByRole('button', { name: 'Skip for Now' }).click();
    await expect(guide(page)).toHaveCount(0);
    expect(await page.evaluate(() => localStorage.getItem('vellumly-tts-voice'))).toBe(null);
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('vellumly-library'))) ?? '[]')).toContain(notes);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});
