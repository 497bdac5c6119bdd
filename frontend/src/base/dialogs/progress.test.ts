import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import ProgressOverlay from './ProgressOverlay.svelte';
import { openProgress, progressLine, progressStore } from './progress';

afterEach(() => {
  progressStore.set(null);
  document.body.innerHTML = '';
});

describe('progress line', () => {
  it.each([
    [{ unit: 'sentence', done: 0, total: 0 }, '0% , sentence 0 of 0'],
    [{ unit: 'page group', done: 0, total: 1 }, '0% , page group 0 of 1'],
    [{ unit: 'page group', done: 1, total: 3 }, '33% , page group 1 of 3'],
    [{ unit: 'sentence', done: 2, total: 3 }, '67% , sentence 2 of 3'],
    [{ unit: 'sentence', done: 1, total: 200 }, '1% , sentence 1 of 200'],
    [{ unit: 'sentence', done: 7, total: 7 }, '100% , sentence 7 of 7'],
  ])('%o reads %s', (view, line) => expect(progressLine(view)).toBe(line));
});

describe('progress overlay', () => {
  function show() {
    const target = document.body.appendChild(document.createElement('div'));
    const instance = mount(ProgressOverlay, { target });
    return { target, done: () => unmount(instance) };
  }

  it('shows the default title and unit, follows updates, and has no Cancel when it cannot be cancelled', () => {
    const { target, done } = show();
    const handle = openProgress({ total: 4 });
    handle.update(1, 4);
    flushSync();
    expect(target.querySelector('h2')!.textContent).toBe('Generating Audio');
    expect(target.querySelector('.line')!.textContent).toBe('25% , sentence 1 of 4');
    expect((target.querySelector('.bar') as HTMLElement).style.width).toBe('25%');
    expect(target.querySelector('[role="status"]')).not.toBeNull();
    expect(target.querySelector('button')).toBeNull();
    handle.close();
    flushSync();
    expect(target.querySelector('[data-testid="progress-overlay"]')).toBeNull();
    done();
  });

  it('asks the owner to cancel once, however often Cancel is pressed', () => {
    const { target, done } = show();
    const onCancel = vi.fn();
    openProgress({ title: 'Exporting Audio', onCancel });
    flushSync();
    const cancel = target.querySelector('button')!;
    expect(cancel.textContent).toBe('Cancel');
    cancel.click();
    cancel.click();
    flushSync();
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(cancel.disabled).toBe(true);
    done();
  });

  it('a replaced overlay is neither updated nor closed by its old handle', () => {
    const first = openProgress({ title: 'First', total: 2 });
    const second = openProgress({ title: 'Second', unit: 'page group', total: 5 });
    first.update(2, 2);
    first.close();
    expect(get(progressStore)).toMatchObject({ title: 'Second', done: 0, total: 5 });
    second.update(3, 5);
    expect(get(progressStore)).toMatchObject({ done: 3 });
    second.close();
    expect(get(progressStore)).toBeNull();
  });
});
