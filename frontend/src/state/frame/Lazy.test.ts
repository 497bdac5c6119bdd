import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRawSnippet, flushSync, mount, tick, unmount, type Component } from 'svelte';
import Lazy from './Lazy.svelte';

// A screen that loads on demand, with the loader's promise under the test's control.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The loaded "screen": a component that draws one marked element.
const Screen = ((anchor: Node) => {
  const el = document.createElement('p');
  el.dataset.testid = 'screen';
  el.textContent = 'screen drawn';
  anchor.parentNode?.insertBefore(el, anchor);
  return {};
}) as unknown as Component;

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  vi.useRealTimers();
});

function show(load: () => Promise<{ default: Component }>) {
  const target = document.createElement('div');
  document.body.append(target);
  const children = createRawSnippet((view: () => unknown) => ({
    render: () => '<div class="host"></div>',
    setup: (node: Element) => {
      const inner = mount(view() as Component, { target: node });
      return () => void unmount(inner);
    },
  }));
  const app = mount(Lazy, { target, props: { load, label: 'the test screen', children } });
  cleanup.push(() => void unmount(app));
  return target;
}

const settle = async () => {
  for (let i = 0; i < 3; i++) await Promise.resolve();
  await tick();
  flushSync();
};

describe('Lazy', () => {
  it('draws the screen without a loading line when the chunk comes quickly', async () => {
    vi.useFakeTimers();
    const target = show(() => Promise.resolve({ default: Screen }));
    await settle();
    vi.advanceTimersByTime(1000);
    flushSync();
    expect(target.querySelector('[data-testid="screen"]')).not.toBeNull();
    expect(target.querySelector('[data-testid="lazy-loading"]')).toBeNull();
  });

  it('shows a loading line while a slow chunk loads, then the screen in its place', async () => {
    vi.useFakeTimers();
    const chunk = deferred<{ default: Component }>();
    const target = show(() => chunk.promise);
    flushSync();
    expect(target.textContent).toBe('');
    vi.advanceTimersByTime(200);
    flushSync();
    expect(target.querySelector('[role="status"]')?.textContent).toContain('Loading the test screen');
    chunk.resolve({ default: Screen });
    await settle();
    expect(target.querySelector('[data-testid="screen"]')).not.toBeNull();
    expect(target.querySelector('[data-testid="lazy-loading"]')).toBeNull();
  });

  it('shows a failed load as an error, and Try Again loads the chunk again', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const first = deferred<{ default: Component }>();
    const second = deferred<{ default: Component }>();
    let calls = 0;
    const target = show(() => (calls++ === 0 ? first : second).promise);
    first.reject(new TypeError('Failed to fetch dynamically imported module: /assets/Screen.js'));
    await settle();
    const alert = target.querySelector('[role="alert"]');
    expect(alert?.textContent).toContain('The test screen could not be loaded.');
    expect(alert?.textContent).toContain('Failed to fetch dynamically imported module');
    expect(target.querySelector('[data-testid="screen"]')).toBeNull();

    (alert?.querySelector('button') as HTMLButtonElement).click();
    flushSync();
    expect(calls).toBe(2);
    expect(target.querySelector('[role="alert"]')).toBeNull();
    second.resolve({ default: Screen });
    await settle();
    expect(target.querySelector('[data-testid="screen"]')).not.toBeNull();
  });

});
