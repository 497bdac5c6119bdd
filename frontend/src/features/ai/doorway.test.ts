import { describe, expect, it } from 'vitest';

// Every screen reaches the chat and embedding commands through this folder, so consent, budgets,
// pace and the index identity can never be skipped.
const sources = import.meta.glob(['../../**/*.ts', '../../**/*.svelte', '!../../**/*.test.ts', '!./**'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

describe('the AI doorway', () => {
  it('is the only caller of the streaming and embedding commands', () => {
    const callers = Object.entries(sources)
      .filter(([path, text]) => !/(^|\/)bridge\//.test(path) && /\b(chatStream|embed)\(|'(chat_stream|chat_stream_cloud|embed_texts)'/.test(text))
      .map(([path]) => path);
    expect(callers).toEqual([]);
    expect(Object.keys(sources).length).toBeGreaterThan(50);
  });
});
