import { afterEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import NoteMap from './NoteMap.svelte';

afterEach(() => {
  document.body.innerHTML = '';
});

it('with no library folder the map says how to get a graph and reads nothing', () => {
  const target = document.body.appendChild(document.createElement('div'));
  const map = mount(NoteMap, { target, props: { folders: [], onopenfile: () => {}, onclose: () => {} } });
  flushSync();
  expect(target.querySelector('[data-testid="note-map"] .message')?.textContent).toBe('Open a folder to see its link graph.');
  unmount(map);
});
