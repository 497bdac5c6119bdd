// "Tutor": open a note and let the assistant quiz the user on it. The application root lends
// its way of opening notes when it mounts, so screens need only the path.
import { assistant } from '../ai/assistant.svelte';

export interface TutorHost {
  openPath(path: string): Promise<void>;
  readonly currentPath: string | null;
}

// Every binding is its own entry: the root and a screen may lend the same host, and one of them
// letting go must not unbind the other.
const hosts: { host: TutorHost }[] = [];

/** Returns the function that unbinds this binding; the latest binding serves. */
export function bindTutorHost(h: TutorHost): () => void {
  const entry = { host: h };
  hosts.push(entry);
  return () => {
    const at = hosts.indexOf(entry);
    if (at >= 0) hosts.splice(at, 1);
  };
}

/** Opens the note and, once it is the current one, turns tutor mode on in an open assistant. */
export async function startTutor(path: string): Promise<void> {
  const host = hosts.at(-1)?.host;
  if (!host) return;
  await host.openPath(path);
  if (host.currentPath === path) assistant.startTutor();
}
