import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ChartStudioModal from './ChartStudioModal.svelte';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
});

const button = (root: Element, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

function open(initialBody: string, generate: ((r: { user: string }) => Promise<string>) | null = null) {
  const target = document.body.appendChild(document.createElement('div'));
  const result = { inserted: [] as string[], closed: 0 };
  const instance = mount(ChartStudioModal, {
    target,
    props: { initialBody, generate, oninsert: (t: string) => result.inserted.push(t), onclose: () => result.closed++ },
  });
  cleanup.push(() => unmount(instance));
  flushSync();
  return { target, result };
}

describe('the chart studio', () => {
  it('updates a block: choosing a template drops the AI spec, and the JSON goes back to the note', () => {
    const body = JSON.stringify({ version: 1, data: { columns: ['M', 'S'], rows: [['Jan', 3]] }, template: 'bar', spec: { series: [{ type: 'line' }] } });
    const { target, result } = open(body);
    expect(button(target, 'Update Chart')).toBeDefined();
    expect(target.textContent).toContain('Built from your description.');
    button(target, 'Pie').click();
    flushSync();
    expect(button(target, 'Pie').getAttribute('aria-pressed')).toBe('true');
    button(target, 'Update Chart').click();
    const written = JSON.parse(result.inserted[0] ?? '{}');
    expect(written).toEqual({ version: 1, data: { columns: ['M', 'S'], rows: [['Jan', 3]] }, template: 'pie' });
    expect(result.closed).toBe(1);
  });

  it('starts a new block from the default table and hides the AI bar without a model', () => {
    const { target } = open('');
    expect(button(target, 'Insert Chart')).toBeDefined();
    expect(target.querySelectorAll('input[aria-label^="Row "]')).toHaveLength(6);
    expect(target.querySelector('input[aria-label="Describe the chart you want"]')).toBeNull();
  });

  it('tries an unusable AI answer once more, then says so', async () => {
    const asked: string[] = [];
    const { target } = open('', async ({ user }) => {
      asked.push(user);
      return 'not json';
    });
    const field = target.querySelector('input[aria-label="Describe the chart you want"]') as HTMLInputElement;
    field.value = 'a pie';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    button(target, 'Generate').click();
    await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect(asked).toHaveLength(2);
    expect(target.querySelector('[role="alert"]')?.textContent).toBe('Could not generate that chart. Pick a template below instead.');
  });
});
