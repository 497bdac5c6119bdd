// The renderer worker: the same marked set-up as the page, no sanitiser (the page sanitises).
import { createMarked, toHtml } from './markedConfig';

export interface RenderRequest {
  id: number;
  content: string;
}
export type RenderReply = { id: number; html: string } | { id: number; error: string };

const md = createMarked('reading');

self.onmessage = (e: MessageEvent<RenderRequest>) => {
  const { id, content } = e.data;
  let reply: RenderReply;
  try {
    reply = { id, html: toHtml(md, content) };
  } catch (err) {
    reply = { id, error: err instanceof Error ? err.message : String(err) };
  }
  (self as unknown as Worker).postMessage(reply);
};
