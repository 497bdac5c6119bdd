// What the Studio keeps while its tab is closed or hidden: the chosen source and a generator the
// palette asked for.
import { writable } from 'svelte/store';
import type { StudioSource } from './sources';

export const studioSource = writable<StudioSource | null>(null);

/** A generator to start as soon as the Studio shows, with the note it should use. */
export const studioRequest = writable<{ type: string; path: string; seq: number } | null>(null);

let lastHanded: string | null = null;
let requestSeq = 0;

/** Opening the Studio hands it the current note once; choosing another source afterwards sticks. */
export function handCurrentNote(path: string | null): void {
  if (!path || path === lastHanded) return;
  lastHanded = path;
  studioSource.set({ path, isDir: false, noteCount: 1 });
}

export function requestGenerator(type: string, path: string): void {
  lastHanded = path;
  studioSource.set({ path, isDir: false, noteCount: 1 });
  studioRequest.set({ type, path, seq: ++requestSeq });
}
