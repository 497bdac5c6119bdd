// What passes over the page's socket, so a test can wait for the page to have finished what it was
// doing instead of sleeping.
import type { Page } from '@playwright/test';
import { expect } from './backend';

export interface Frame {
  dir: 'sent' | 'received';
  kind?: string;
  id?: number;
  cmd?: string;
  args?: Record<string, unknown>;
  event?: string;
  payload?: unknown;
}

const SETTLE_TIMEOUT_MS = 15_000;
// A call the page itself never makes, answered after everything the door sent before it.
const BARRIER = { cmd: 'canonicalize_path', path: '/' };

/** Starts recording the page's socket; call before the page is opened. */
export function recordSocket(page: Page): Frame[] {
  const frames: Frame[] = [];
  page.on('websocket', (ws) => {
    const add = (dir: Frame['dir']) => (frame: { payload: string | Buffer }) => {
      if (typeof frame.payload !== 'string' && dir === 'received') {
        // An answer in bytes: the call's number, 8 bytes big-endian, then the bytes.
        if (frame.payload.length >= 8) frames.push({ dir, kind: 'answer', id: Number(frame.payload.readBigUInt64BE(0)) });
        return;
      }
      let parsed: unknown;
      try {
        // The page sends the calls whose arguments it encoded in advance as JSON in bytes.
        parsed = JSON.parse(typeof frame.payload === 'string' ? frame.payload : frame.payload.toString('utf8'));
      } catch {
        return;
      }
      for (const m of Array.isArray(parsed) ? parsed : [parsed]) frames.push({ dir, ...(m as object) });
    };
    ws.on('framesent', add('sent'));
    ws.on('framereceived', add('received'));
  });
  return frames;
}

const isBarrier = (f: Frame) => f.cmd === BARRIER.cmd && f.args?.path === BARRIER.path;

function unanswered(frames: Frame[]): number {
  const answered = new Set(frames.filter((f) => f.dir === 'received' && f.kind === 'answer').map((f) => f.id));
  return frames.filter((f) => f.dir === 'sent' && f.kind === 'call' && !answered.has(f.id)).length;
}

const callsOf = (frames: Frame[]) => frames.filter((f) => f.dir === 'sent' && f.kind === 'call' && !isBarrier(f)).length;

/**
 * Waits until the page has no call in flight and made no new one while a call of the test's own
 * went there and back: the answers it had were handled (the socket keeps their order) and
 * nothing they started is still running. Then one frame is drawn.
 */
export async function settleSocket(page: Page, frames: Frame[]): Promise<void> {
  const deadline = Date.now() + SETTLE_TIMEOUT_MS;
  for (;;) {
    await expect.poll(() => unanswered(frames), { timeout: Math.max(0, deadline - Date.now()) }).toBe(0);
    const before = callsOf(frames);
    await page.evaluate(async (barrier) => {
      const bridge = (window as unknown as { vellumlyBridge: { invoke: (c: string, a: object) => Promise<unknown> } }).vellumlyBridge;
      await bridge.invoke(barrier.cmd, { path: barrier.path });
      await new Promise((r) => requestAnimationFrame(() => r(null)));
    }, BARRIER);
    if (callsOf(frames) === before && unanswered(frames) === 0) return;
    if (Date.now() > deadline) throw new Error('the page kept calling the back end');
  }
}

/** The index of the first frame after `from` that `match` accepts, or -1. */
export function frameAfter(frames: Frame[], from: number, match: (f: Frame) => boolean): number {
  for (let i = from; i < frames.length; i++) if (match(frames[i])) return i;
  return -1;
}
