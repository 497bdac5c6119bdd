// What a key press anywhere in the window means to the frame.
import { matchShortcut, type KeyLike, type Overrides } from '../shortcuts/chords';

export type FrameKeyAction = { kind: 'shortcut'; id: string } | { kind: 'zoom'; step: 1 | -1 | 0 } | null;

export function frameKeyAction(e: KeyLike, overrides: Overrides): FrameKeyAction {
  if (!e.ctrlKey && !e.metaKey) return null;
  // Zoom keys are reserved: they never reach the rebindable table.
  if (!e.altKey) {
    if (e.key === '=' || e.key === '+') return { kind: 'zoom', step: 1 };
    if (e.key === '-' || e.key === '_') return { kind: 'zoom', step: -1 };
    if (e.key === '0' && !e.shiftKey) return { kind: 'zoom', step: 0 };
  }
  const id = matchShortcut(e, overrides);
  return id ? { kind: 'shortcut', id } : null;
}
