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
    reply = { id: request.id, ...parseStep(request.files, request.mtimes, resolve, request.withTasks, request.encode) };
  } catch (error) {
    reply = { id: request.id, error: String(error) };
  }
  (self as unknown as { postMessage(m: ParseReply): void }).postMessage(reply);
};
