import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { chatRequests, withAi } from './ai';
import { invokeInPage } from './pages';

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
