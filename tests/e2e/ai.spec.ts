import { join } from 'node:path';
import { expect, test, type Page } from '@playwright/test';
import { chatRequests, withAi } from './ai';
import { invokeInPage, openFromLibrary } from './pages';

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
