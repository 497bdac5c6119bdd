// "Tutor": open a note and let the assistant quiz the user on it. The application root lends
// its way of opening notes when it mounts, so screens need only the path.
import { assistant } from '../ai/assistant.svelte';

export interface TutorHost {
  openPath(path: string): Promise<void>;
  readonly currentPath: string | null;
}

let host: TutorHost | null = null;

/** Called by the root; returns the function that unbinds it. */
export function bindTutorHost(h: TutorHost): () => void {
  host = h;
  return () => {
    if (host === h) host = null;
  };
}

/** Opens the note and, once it is the current one, turns tutor mode on in an open assistant. */
export async function startTutor(path: string): Promise<void> {
  if (!host) return;
  await host.openPath(path);
  if (host?.currentPath === path) assistant.startTutor();
}
