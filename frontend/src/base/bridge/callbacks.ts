// Callbacks the back end reaches by number: event handlers and channels.

export type Callback = (payload: unknown) => void;

const callbacks = new Map<number, Callback>();
let nextId = 1;

export function registerCallback(fn: Callback): number {
  const id = nextId++;
  callbacks.set(id, fn);
  return id;
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

export function runCallback(id: number, payload: unknown): boolean {
  const fn = callbacks.get(id);
  if (!fn) return false;
  fn(payload);
  return true;
}
