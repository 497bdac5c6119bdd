import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, test } from './backend';
import { chatRequests, LIBRARY_FOLDER, withAi } from './ai';
import { backendQuiet, invokeInPage, openFromLibrary, tab, tabNamed, shootThemes, tryInPage } from './pages';

test('the AI test bed streams from the engine stand-in, embeds, and keeps cloud keys in a real keyring', async ({ page }) => {
  await withAi(page, { replies: [{ match: 'ping', content: 'pong pong', reasoning: 'hm', chunks: 2 }] }, async (backend) => {
    const modelPath = join(backend.modelsDir, 'gemma-4-E2B-it-qat-UD-Q4_K_XL.gguf');
    const events = await page.evaluate(async (path) => {
      const got: unknown[] = [];
      const channel = new window.vellumlyBridge.Channel((m) => got.push(m));
      await window.vellumlyBridge.invoke('chat_stream', {
        modelPath: path,
        ctxSize: 8192,
        messages: [{ role: 'user', content: 'ping' }],
        maxTokens: null,
        thinking: true,
        background: false,
        onToken: channel,
      });
      return got;
    }, modelPath);
    const parsed = events.map((e) => JSON.parse(String(e)) as { k: string; t: string });
    const text = (k: string) => parsed.filter((e) => e.k === k).map((e) => e.t).join('');
    expect([text('c'), text('r'), text('f')]).toEqual(['pong pong', 'hm', 'stop']);
    expect(chatRequests(backend).at(-1)?.messages).toEqual([{ role: 'user', content: 'ping' }]);

    const vectors = await invokeInPage<number[][]>(page, 'embed_texts', { modelPath: join(backend.modelsDir, 'embeddinggemma-300M-Q8_0.gguf'), texts: ['a', 'b'] });
    expect(vectors).toHaveLength(2);

    await invokeInPage(page, 'cloud_set_key', { id: 'openai', key: 'sk-test' });
    const providers = await invokeInPage<{ id: string; hasKey: boolean }[]>(page, 'cloud_list');
    expect(providers.find((p) => p.id === 'openai')?.hasKey).toBe(true);
  });
});

const NOTE = '# Plants\n\nPhotosynthesis turns light into sugar.\n\n## Roots\n\nRoots drink water.\n';

async function openAssistant(page: Page) {
  await page.keyboard.press('Control+j');
  await expect(page.getByTestId('assistant-panel')).toBeVisible();
  // Questions wait for the chat history to open; the panel says when it has.
  await expect(page.getByTestId('assistant-panel').locator('[data-session-ready="true"]')).toBeVisible();
}
const panel = (page: Page) => page.getByTestId('assistant-panel');
const composer = (page: Page) => panel(page).getByRole('textbox', { name: 'Message' });

test('a question about the open note streams its answer and reasoning and sends the note with the chosen thinking', async ({ page }) => {
  const replies = [{ match: 'What do roots', content: 'Roots **drink** water, says the note.', reasoning: 'The note has a Roots section.', chunks: 3 }];
  await withAi(page, { notes: { 'Plants.md': NOTE }, replies }, async (backend) => {
    await openFromLibrary(page, 'Plants.md');
    await openAssistant(page);
    await expect(panel(page).getByRole('button', { name: 'This Note', exact: true })).toHaveAttribute('aria-pressed', 'true');
    await panel(page).getByRole('button', { name: 'Thinking', exact: true }).click();
    await composer(page).fill('What do roots do?');
    await composer(page).press('Enter');
    const answer = panel(page).locator('[data-role="assistant"]');
    await expect(answer.locator('.answer')).toHaveText('Roots drink water, says the note.');
    await expect(answer.locator('strong')).toHaveText('drink');
    await answer.getByText('Thinking...').click();
    await expect(answer.locator('.reasoning')).toContainText('The note has a Roots section.');

    const sent = chatRequests(backend).find((r) => r.messages.some((m) => m.content === 'What do roots do?'));
    expect(sent?.chat_template_kwargs).toEqual({ enable_thinking: true });
    const system = sent?.messages[0];
    expect(system?.role).toBe('system');
    expect(system?.content.startsWith('You are a helpful reading assistant for the open note.')).toBe(true);
    expect(system?.content).toContain('<<<<<<< SEARCH');
    expect(system?.content.endsWith(`\n\nThe note:\n\n${NOTE}`)).toBe(true);
    expect(sent?.messages.slice(1)).toEqual([{ role: 'user', content: 'What do roots do?' }]);
    // The session is stored with the question as its title.
    await expect(panel(page).getByRole('button', { name: 'What do roots do?' })).toBeVisible();
  });
});

type Row = Record<string, unknown>;
function selectRows(page: Page, sql: string, values: unknown[] = []): Promise<Row[]> {
  return page.evaluate(
    async ([q, v]) => {
      const db = await window.vellumlyBridge.Database.load('sqlite:chat_history.db', 'chat');
      return (await db.select(q, v)) as Row[];
    },
    [sql, values] as const,
  );
}

test('Stop keeps the partial answer as a stored message', async ({ page }) => {
  const words = Array.from({ length: 30 }, (_, i) => `word${i}`).join(' ');
  const replies = [{ match: 'Tell me', content: words, chunks: 30, delayMs: 150 }];
  await withAi(page, { notes: { 'Plants.md': NOTE }, replies }, async () => {
    await openFromLibrary(page, 'Plants.md');
    await openAssistant(page);
    await composer(page).fill('Tell me everything');
    await composer(page).press('Enter');
    await expect(panel(page).locator('[data-role="streaming"]')).toContainText('word2');
    await panel(page).getByRole('button', { name: 'Stop' }).click();
    const shown = panel(page).locator('[data-role="assistant"] .answer');
    await expect(shown).toContainText('word2');
    const stored = await selectRows(page, "SELECT content FROM chat_messages WHERE role = 'assistant'");
    expect(stored).toHaveLength(1);
    const partial = String(stored[0]?.content);
    expect(words.startsWith(partial)).toBe(true);
    expect(partial.length).toBeLessThan(words.length);
    await expect(shown).toHaveText(partial);
    await expect(panel(page).getByRole('button', { name: 'Send' })).toBeVisible();
  });
});

test('an engine that cannot start shows only the tail of its output, with a way to report it', async ({ page }) => {
  const root = mkdtempSync(join(tmpdir(), 'vellumly-broken-engine-'));
  const script = join(root, 'llama-server');
  const lines = Array.from({ length: 100 }, (_, i) => `engine line ${String(i).padStart(3, '0')} ${'x'.repeat(34)}`).join('\n');
  writeFileSync(script, `#!/bin/sh\ncat >&2 <<'LOG'\n${lines}\nEND-OF-LOG\nLOG\nexit 1\n`);
  chmodSync(script, 0o755);
  try {
    await withAi(page, { notes: { 'Plants.md': NOTE }, env: { VELLUMLY_LLAMA_SERVER: script } }, async () => {
      const reports: number[] = [];
      await page.exposeFunction('reportOpened', () => reports.push(1));
      await page.evaluate(() => window.addEventListener('vellumly:open-report', () => (window as unknown as { reportOpened: () => void }).reportOpened()));
      await openFromLibrary(page, 'Plants.md');
      await openAssistant(page);
      await composer(page).fill('Hello?');
      await composer(page).press('Enter');
      const error = panel(page).getByRole('alert').filter({ hasText: 'Engine output:' });
      await expect(error).toBeVisible({ timeout: 20_000 });
      const text = (await error.locator('p').textContent()) ?? '';
      const tail = text.slice(text.indexOf('Engine output:\n') + 'Engine output:\n'.length);
      expect(tail.startsWith('…')).toBe(true);
      expect(tail.length).toBe(301);
      expect(tail.trimEnd().endsWith('END-OF-LOG')).toBe(true);
      expect(text).not.toContain('engine line 000');
      await error.getByRole('button', { name: 'Report This Problem' }).click();
      await expect.poll(() => reports.length).toBe(1);
    });
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});

test('a cloud provider asks inline first, and nothing reaches it before "Send and Do Not Ask Again"', async ({ page }) => {
  const cloudReplies = [{ match: 'Capital of', content: 'Paris.' }];
  await withAi(page, { notes: { 'Plants.md': NOTE }, cloudReplies, storage: { 'vellumly-model-tier': 'cloud:openai' } }, async (backend) => {
    await invokeInPage(page, 'cloud_set_key', { id: 'openai', key: 'sk-test' });
    await invokeInPage(page, 'cloud_configure', { id: 'openai', model: 'gpt-test', baseUrl: null, enabled: true, supportsThinking: false });
    await openAssistant(page);
    await expect(panel(page).getByText('OpenAI: Chat Leaves This Machine')).toBeVisible();
    await composer(page).fill('Capital of France?');
    await composer(page).press('Enter');
    const consent = panel(page).getByRole('alertdialog', { name: 'This Chat Will Use OpenAI' });
    await expect(consent).toContainText('Your message, the open note, and retrieved snippets from your library will be sent to OpenAI using your API key.');
    await expect(consent).toContainText('This applies while a cloud model is selected.');
    await backendQuiet(page);
    expect(backend.cloudLog().filter((r) => String(r.path).endsWith('/chat/completions'))).toEqual([]);
    await consent.getByRole('button', { name: 'Send and Do Not Ask Again' }).click();
    await expect(panel(page).locator('[data-role="assistant"] .answer')).toHaveText('Paris.');
    const sent = backend.cloudLog().filter((r) => String(r.path).endsWith('/chat/completions'));
    expect(sent).toHaveLength(1);
    expect(String(sent[0]?.body)).toContain('Capital of France?');
    expect(await page.evaluate(() => localStorage.getItem('vellumly-cloud-consent-openai'))).toBe('true');
  });
});

test('the library scope indexes through the embedding stand-in, and an answer citing [2] shows one source that opens its note', async ({ page }) => {
  const notes = { 'Apples.md': '# Apples\n\nApples are red fruit.\n', 'Bananas.md': '# Bananas\n\nBananas are yellow fruit.\n' };
  const replies = [{ match: 'Which fruit', content: 'The yellow one [2].' }];
  // One vector for every text: both notes lie at distance 0 from any question.
  const engine = { rungs: { embed: { vectors: [[1, 0, 0, 0]] } } };
  await withAi(page, { notes, replies, engine }, async (backend) => {
    await openAssistant(page);
    await panel(page).getByRole('button', { name: 'Your Library', exact: true }).click();
    await expect(panel(page).getByTestId('library-bar')).toContainText('2 notes indexed across 2 folders.');
    const embedded = backend.engineLog().filter((e) => e.path === '/v1/embeddings').map((e) => JSON.parse(String(e.body)).input);
    expect(embedded).toContainEqual(['title: none | text: # Apples\n\nApples are red fruit.']);
    await composer(page).fill('Which fruit is yellow?');
    await composer(page).press('Enter');
    const answer = panel(page).locator('[data-role="assistant"]');
    await expect(answer.locator('.answer')).toHaveText('The yellow one [1].');
    const sources = answer.getByTestId('note-sources').getByRole('button');
    await expect(sources).toHaveCount(1);
    const sent = chatRequests(backend).find((r) => r.messages.some((m) => m.content === 'Which fruit is yellow?'));
    const system = sent?.messages[0]?.content ?? '';
    const second = /\[2\] (\w+)\n/.exec(system)?.[1];
    expect(['Apples', 'Bananas']).toContain(second);
    await expect(sources).toHaveText(String(second));
    await expect(sources).toHaveAttribute('title', `Jump to the cited passage in ${second}`);
    expect(sent?.max_tokens).toBe(400);
    await sources.click();
    await expect(tab(page, tabNamed(`${second}.md`))).toHaveAttribute('aria-selected', 'true');

    // Saved as a note with its source listed, under a name of its own.
    await answer.getByRole('button', { name: 'Save to Library' }).click();
    const dialog = page.getByRole('dialog', { name: 'Save to Library' });
    await expect(dialog.getByPlaceholder('Answer name')).toHaveValue('Chat - The yellow one 1');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect(tab(page, tabNamed('Chat - The yellow one 1.md'))).toHaveAttribute('aria-selected', 'true');
    const saved = readFileSync(join(backend.home, LIBRARY_FOLDER, 'Chat - The yellow one 1.md'), 'utf8');
    expect(saved).toBe(`The yellow one [1].\n\n---\n\nSources:\n\n- ${second}\n`);
  });
});

test('deleting the open session from the history opens the next most recent one', async ({ page }) => {
  await withAi(page, { notes: { 'Plants.md': NOTE } }, async () => {
    await openFromLibrary(page, 'Plants.md');
    await openAssistant(page);
    for (const question of ['First question', 'Second question']) {
      if (question.startsWith('Second')) await panel(page).getByRole('button', { name: 'New Chat' }).click();
      await composer(page).fill(question);
      await composer(page).press('Enter');
      // Each question is the only one of its chat: the first answer must not stand for the second.
      await expect(panel(page).locator('[data-role="user"]')).toHaveText([question]);
      await expect(panel(page).locator('[data-role="assistant"]')).toHaveText([/OK\./]);
    }
    await panel(page).getByRole('button', { name: 'History', exact: true }).click();
    const history = panel(page).getByRole('region', { name: 'Chat history' });
    const rows = history.getByRole('listitem');
    await expect(rows).toHaveCount(2);
    // Both sessions were touched within one second, so their order in the list may be either.
    const open = history.locator('li[aria-current="true"]');
    await expect(open).toContainText('Second question');
    await open.getByRole('button', { name: 'Delete' }).click();
    await open.getByRole('button', { name: 'Delete' }).click();
    await expect(panel(page).getByRole('button', { name: 'First question', exact: true })).toBeVisible();
    await expect(panel(page).locator('[data-role="user"]')).toHaveText('First question');
    const sessions = await selectRows(page, 'SELECT title FROM chat_sessions ORDER BY title');
    expect(sessions).toEqual([{ title: 'First question' }]);
    expect(await selectRows(page, 'SELECT COUNT(*) AS n FROM chat_messages')).toEqual([{ n: 2 }]);
  });
});

async function openAssistantSettings(page: Page) {
  // With a note open the top bar folds Settings into More Tools: its shortcut always works.
  await page.keyboard.press('Control+,');
  await page.getByRole('navigation', { name: 'Settings Sections' }).getByText('AI Assistant', { exact: true }).click();
  return page.getByRole('region', { name: 'AI Assistant' });
}

test('Settings connects a cloud provider with "Test And Save", and a refused key shows the provider\'s error', async ({ page }) => {
  await withAi(page, {}, async (backend) => {
    const section = await openAssistantSettings(page);
    const row = section.locator('[data-provider="openai"]');
    await expect(row).toContainText('Bring your own API key');
    await row.getByRole('button', { name: 'Connect' }).click();
    const form = section.getByRole('form', { name: 'Connect OpenAI' });
    await form.getByRole('textbox', { name: 'Model name' }).fill('gpt-test');
    await form.getByLabel('API key').fill('bad-key');
    await form.getByRole('button', { name: 'Test And Save' }).click();
    await expect(form.getByRole('alert')).not.toBeEmpty();
    expect((await invokeInPage<{ id: string; hasKey: boolean }[]>(page, 'cloud_list')).find((p) => p.id === 'openai')?.hasKey).toBe(false);

    await form.getByLabel('API key').fill('sk-good');
    await form.getByRole('button', { name: 'Test And Save' }).click();
    await expect(form).toBeHidden();
    await expect(row).toContainText('Connected');
    await expect(row).toContainText('gpt-test · Chats go to OpenAI when selected');
    await row.getByRole('radio', { name: 'Use OpenAI for chat' }).check();
    expect(await page.evaluate(() => localStorage.getItem('vellumly-model-tier'))).toBe('cloud:openai');
    const tested = backend.cloudLog().filter((r) => String(r.path).endsWith('/models'));
    expect(tested.length).toBeGreaterThanOrEqual(2);
  });
});


test('the assistant screens in a light and a dark theme', async ({ page }) => {
  const notes = { 'Plants.md': NOTE, 'Bananas.md': '# Bananas\n\nBananas are yellow fruit.\n' };
  const replies = [{ match: 'Which fruit', content: 'The **yellow** one [1].\n\n- peel it\n- eat it\n\n```js\nconst x = 1;\n```', reasoning: 'Looking at my notes.' }];
  const engine = { rungs: { embed: { vectors: [[1, 0, 0, 0]] } } };
  await withAi(page, { notes, replies, engine }, async () => {
    await openFromLibrary(page, 'Plants.md');
    await openAssistant(page);
    await shootThemes(page, 'assistant-empty-note');
    await panel(page).getByRole('button', { name: 'Your Library', exact: true }).click();
    await expect(panel(page).getByTestId('library-bar')).toContainText('2 notes indexed');
    await panel(page).getByRole('button', { name: 'Thinking', exact: true }).click();
    await composer(page).fill('Which fruit is yellow?');
    await composer(page).press('Enter');
    await expect(panel(page).getByTestId('note-sources')).toBeVisible();
    await panel(page).getByText('Thinking...').click();
    await shootThemes(page, 'assistant-answer');
    await panel(page).getByRole('button', { name: 'New Chat' }).click();
    await composer(page).fill('Which fruit again?');
    await composer(page).press('Enter');
    // The new chat holds only its own question and answer: the first chat's answer must not stand for it.
    await expect(panel(page).locator('[data-role="user"]')).toHaveText(['Which fruit again?']);
    await expect(panel(page).locator('[data-role="assistant"]')).toHaveText([/yellow/]);
    await panel(page).getByRole('button', { name: 'History', exact: true }).click();
    await expect(panel(page).getByRole('region', { name: 'Chat history' }).getByRole('listitem')).toHaveCount(2);
    await shootThemes(page, 'assistant-history');
    const section = await openAssistantSettings(page);
    await expect(section.locator('[data-provider="openai"]')).toBeVisible();
    await shootThemes(page, 'assistant-settings');
  });
});

test('the readiness screen and the inline consent in a light and a dark theme', async ({ page }) => {
  await withAi(page, { installEngine: false, notes: { 'Plants.md': NOTE } }, async () => {
    await openFromLibrary(page, 'Plants.md');
    await openAssistant(page);
    await expect(panel(page).getByRole('button', { name: 'Download AI Engine (~30 MB)' })).toBeVisible();
    await shootThemes(page, 'assistant-readiness');
    await invokeInPage(page, 'cloud_set_key', { id: 'anthropic', key: 'sk-test' });
    await invokeInPage(page, 'cloud_configure', { id: 'anthropic', model: 'claude-test', baseUrl: null, enabled: true, supportsThinking: false });
    await page.evaluate(() => {
      localStorage.setItem('vellumly-model-tier', 'cloud:anthropic');
      window.dispatchEvent(new Event('vellumly-model-tier-changed'));
    });
    await composer(page).fill('Hello there');
    await composer(page).press('Enter');
    await expect(panel(page).getByRole('alertdialog')).toBeVisible();
    await shootThemes(page, 'assistant-consent');
  });
});

test('Settings downloads a model with progress through the model host and cancels a download quietly', async ({ page }) => {
  const HIGH = 'gemma-4-E4B-it-qat-UD-Q4_K_XL.gguf';
  const bytes = Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(2 * 1024 * 1024, 7)]);
  await withAi(page, { hostFiles: { [`tolemlabs/vellumly-models/${HIGH}`]: bytes } }, async (backend) => {
    const probe = await tryInPage(page, 'download_model', { tierId: 'no-such-tier' });
    test.skip(String(probe.error ?? '').includes('not available in this build'), 'the model download commands are not in this build yet');
    backend.setHostKnobs({ throttle_chunk: 32768, throttle_ms: 40 });
    const section = await openAssistantSettings(page);
    const row = section.locator('[data-tier="high"]');
    await row.getByRole('button', { name: 'Download' }).click();
    const bar = row.getByRole('progressbar');
    await expect(bar).toBeVisible();
    await expect.poll(async () => Number(await bar.getAttribute('value'))).toBeGreaterThan(0);
    await row.getByRole('button', { name: 'Cancel' }).click();
    await expect(row.getByRole('button', { name: 'Download' })).toBeVisible();
    await expect(section.getByRole('alert')).toHaveCount(0);

    backend.setHostKnobs({});
    await row.getByRole('button', { name: 'Download' }).click();
    await expect(row.getByText('Installed', { exact: true })).toBeVisible({ timeout: 20_000 });
    await expect(row.getByRole('radio', { name: 'Use High Quality for chat' })).toBeVisible();
  });
});
