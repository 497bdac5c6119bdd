import { describe, expect, it } from 'vitest';
import type { Generate, GenerateOptions } from '../stream';
import { WritingRun, type WritingTarget } from './run.svelte';

/** A note in a string, standing in for an editor. */
function target(text: string) {
  const t = {
    text,
    replace(from: number, to: number, insert: string) {
      t.text = t.text.slice(0, from) + insert + t.text.slice(to);
    },
    selection: () => null,
  };
  return t as WritingTarget & { text: string };
}

/** A model whose answers the test releases one by one. */
function model() {
  const calls: GenerateOptions[] = [];
  const waiting: { resolve: (s: string) => void; reject: (e: unknown) => void }[] = [];
  const generate: Generate = (o) => {
    calls.push(o);
    return new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  };
  return { calls, generate, answer: (s: string) => waiting.shift()!.resolve(s), fail: (e: unknown) => waiting.shift()!.reject(e) };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('running a writing action', () => {
  it.each([
    { actionId: 'improve', option: undefined, answer: '  Better words.  ', result: 'Start. Better words. End.' },
    { actionId: 'summarize', option: undefined, answer: 'In short.\n', result: 'Start. Some words.\n\nIn short. End.' },
    { actionId: 'translate', option: 'French', answer: 'Quelques mots.', result: 'Start. Quelques mots. End.' },
  ])('$actionId: the reviewed answer goes to the editor it came from', async ({ actionId, option, answer, result }) => {
    const m = model();
    const run = new WritingRun(() => m.generate, async () => true);
    const t = target('Start. Some words. End.');
    const started = run.run({ actionId, option, from: 7, to: 18, text: 'Some words.' }, t);
    await settle();
    expect(run.state).toEqual({ stage: 'running', text: '' });
    m.answer(answer);
    await started;
    expect(run.state?.stage).toBe('review');
    if (run.state?.stage === 'review') expect(run.state.hunks[0]).toMatchObject({ id: 'sel-0', search: 'Some words.', start: 7, end: 18, matched: true });
    run.apply();
    expect(t.text).toBe(result);
    expect(run.state).toBeNull();
  });

  it('one action at a time; an error offers Retry with the same request; closing changes nothing', async () => {
    const m = model();
    const run = new WritingRun(() => m.generate, async () => true);
    const t = target('abc');
    const first = run.run({ actionId: 'grammar', from: 0, to: 3, text: 'abc' }, t);
    await settle();
    await run.run({ actionId: 'improve', from: 0, to: 3, text: 'abc' }, t);
    expect(m.calls).toHaveLength(1);
    m.fail(new Error('The model is still loading.'));
    await first;
    expect(run.state).toEqual({ stage: 'error', error: 'The model is still loading.' });
    run.retry();
    await settle();
    expect(m.calls.map((c) => c.system)).toEqual([m.calls[0]!.system, m.calls[0]!.system]);
    m.answer('ABC');
    await settle();
    run.close();
    expect(t.text).toBe('abc');
    // Free again after closing.
    void run.run({ actionId: 'grammar', from: 0, to: 3, text: 'abc' }, t);
    await settle();
    expect(m.calls).toHaveLength(3);
  });

  it('the chart action uses the model only when one is set up, and inserts the chart block after the table', async () => {
    const table = '| Name | Score |\n| --- | --- |\n| A | 3 |\n| B | 5 |';
    for (const ready of [false, true]) {
      const m = model();
      const run = new WritingRun(() => m.generate, async () => ready);
      const t = target(table);
      const started = run.run({ actionId: 'chart', from: 0, to: table.length, text: table }, t);
      await settle();
      if (ready) m.answer('line');
      await started;
      run.apply();
      expect(m.calls).toHaveLength(ready ? 1 : 0);
      expect(t.text.startsWith(`${table}\n\n\`\`\`chart\n`)).toBe(true);
      expect(JSON.parse(t.text.slice(table.length).replace(/^\s*```chart\n|```\s*$/g, '')).template).toBe(ready ? 'line' : 'pie');
    }
  });
});
