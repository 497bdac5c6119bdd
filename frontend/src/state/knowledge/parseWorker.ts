// The index's parse worker: a step's note text in, its index records out, off the page's thread.
// The first message of a scan brings the tree that links resolve against.
import { wikilinkResolver } from '../../base/markdown';
import { parseStep } from './noteRecords';
import type { ParseReply, ParseRequest } from './parsePool';

let resolve: (raw: string) => string | null = () => null;

self.onmessage = (e: MessageEvent<ParseRequest>) => {
  const request = e.data;
  if (request.tree) resolve = wikilinkResolver(request.tree);
  let reply: ParseReply;
  try {
    reply = { id: request.id, ...parseStep(request.files, request.mtimes, resolve, request.withTasks, request.encode, request.encodeTasks) };
  } catch (error) {
    reply = { id: request.id, error: String(error) };
  }
  // What was encoded moves to the page instead of being copied.
  const moved: Transferable[] = [];
  if (!('error' in reply)) {
    if (reply.json) moved.push(reply.json.buffer as ArrayBuffer);
    if (reply.tasksJson) moved.push(reply.tasksJson.buffer as ArrayBuffer);
  }
  (self as unknown as { postMessage(m: ParseReply, transfer: Transferable[]): void }).postMessage(reply, moved);
};
