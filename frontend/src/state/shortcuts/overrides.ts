// The user's shortcut overrides in the settings store; read fresh on every use.
import { writable } from 'svelte/store';
import { settings } from '../settings/store';
import { SETTING } from '../settings/keys';
import { readOverrides, type Chord, type Overrides } from './chords';

export const hotkeyVersion = writable(0);

export function currentOverrides(): Overrides {
  return readOverrides(settings.get<unknown>(SETTING.hotkeyOverrides, {}));
}

function store(next: Overrides) {
  settings.set(SETTING.hotkeyOverrides, next);
  hotkeyVersion.update((n) => n + 1);
}

export function setShortcut(id: string, chord: Chord): void {
  store({ ...currentOverrides(), [id]: { mod: chord.mod, shift: chord.shift, alt: chord.alt, key: chord.key } });
}

export function clearShortcut(id: string): void {
  store({ ...currentOverrides(), [id]: null });
}

export function resetShortcut(id: string): void {
  const next = currentOverrides();
  delete next[id];
  store(next);
}

export function resetAllShortcuts(): void {
  store({});
}
