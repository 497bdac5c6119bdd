// The window's close path. Before the window goes, it calls the page's close function and
// waits (for a bounded time) for its answer: held-back edits and unsaved text are stored first,
// so nothing typed in the last moment is lost. The page answers false to stay open.
export const PAGE_CLOSE_FUNCTION = 'vellumlyClose';

type CloseHandler = () => Promise<boolean | void> | boolean | void;

/** Offers `handler` as the page's close path; returns the function that withdraws it. */
export function onWindowClose(handler: CloseHandler, target: object = globalThis): () => void {
  const slot = target as Record<string, unknown>;
  const run = async () => (await handler()) !== false;
  slot[PAGE_CLOSE_FUNCTION] = run;
  return () => {
    if (slot[PAGE_CLOSE_FUNCTION] === run) delete slot[PAGE_CLOSE_FUNCTION];
  };
}
