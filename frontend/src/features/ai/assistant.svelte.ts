// Whether the assistant panel is open, its width and its two-way modes, shared by the frame
// (shortcut, palette, floating button) and the panel.
import { readKey, writeKey } from '../../state/settings/store';
import { STORAGE_KEYS } from '../../state/settings/keys';

export const CHAT_WIDTH = { initial: 320, min: 250, max: 800 };
export const OPEN_REPORT_EVENT = 'vellumly:open-report';

function storedWidth(): number {
  const n = Number(readKey(STORAGE_KEYS.chatWidth));
  return Number.isFinite(n) && n > 0 ? clampWidth(n) : CHAT_WIDTH.initial;
}

export function clampWidth(w: number): number {
  return Math.round(Math.min(CHAT_WIDTH.max, Math.max(CHAT_WIDTH.min, w)));
}

class AssistantState {
  open = $state(false);
  width = $state(CHAT_WIDTH.initial);
  tutorMode = $state(false);
  agentMode = $state(false);

  loadWidth(): void {
    this.width = storedWidth();
  }
  setWidth(w: number, store: boolean): void {
    this.width = clampWidth(w);
    if (store) writeKey(STORAGE_KEYS.chatWidth, String(this.width));
  }
  toggle(): void {
    this.open = !this.open;
  }
  /** Tutor mode on the open note, in an open panel. */
  startTutor(): void {
    this.agentMode = false;
    this.tutorMode = true;
    this.open = true;
  }
}

export const assistant = new AssistantState();
