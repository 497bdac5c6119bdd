// Streaming a reply from the chosen model, and one-shot generation on top of it.
import { Channel, errorText } from '../../base/bridge';
import { cloud, engine } from '../../base/bridge/clients';
import type { ChatMsg } from '../../base/model';
import { contextSize } from './budget';
import { CloudConsentDeclinedError, ensureCloudConsent } from './consent';
import { recordPace } from './pace';
import { resolveChatTarget } from './target';

export const NO_MODEL_MESSAGE = 'No AI model is set up. Choose a local model or connect a cloud provider in Settings.';
/** Room left for the prompt's own framing when a generation budget is clamped. */
const CLAMP_MARGIN_TOKENS = 512;
const MIN_CLAMPED_TOKENS = 256;
const THINKING_EXTRA_TOKENS = 1200;
const CHARS_PER_TOKEN = 4;
/** How often a generation looks at its abort signal. */
export const ABORT_POLL_MS = 200;

export type StreamEvent = { k: 'c' | 'r' | 'f'; t: string };

/** A message that is not a well-formed event is answer text as it stands. */
export function parseStreamEvent(message: unknown): StreamEvent {
  const text = typeof message === 'string' ? message : JSON.stringify(message);
  try {
    const v = JSON.parse(text) as { k?: unknown; t?: unknown } | null;
    if (v && typeof v === 'object' && (v.k === 'c' || v.k === 'r' || v.k === 'f') && typeof v.t === 'string') {
      return { k: v.k, t: v.t };
    }
  } catch {
    /* plain text */
  }
  return { k: 'c', t: text };
}

export interface StreamCallbacks {
  onToken: (piece: string) => void;
  onReasoning?: (piece: string) => void;
  onFinish?: (reason: string) => void;
}

function channelFor(cb: StreamCallbacks, onAnswer?: () => void): Channel<string> {
  return new Channel<string>((message) => {
    const e = parseStreamEvent(message);
    if (e.k === 'c') {
      onAnswer?.();
      cb.onToken(e.t);
    } else if (e.k === 'r') cb.onReasoning?.(e.t);
    else cb.onFinish?.(e.t);
  });
}

export interface LocalChatOptions extends StreamCallbacks {
  modelPath: string;
  ctxSize: number;
  messages: ChatMsg[];
  maxTokens?: number;
  thinking: boolean;
  background?: boolean;
  tierId?: string;
}

export async function streamLocalChat(o: LocalChatOptions): Promise<void> {
  let answer = '';
  const times: number[] = [];
  const onToken = o.onToken;
  const channel = channelFor({ ...o, onToken: (t) => ((answer += t), onToken(t)) }, () => times.push(performance.now()));
  try {
    await engine.chatStream({
      modelPath: o.modelPath,
      ctxSize: o.ctxSize,
      messages: o.messages,
      maxTokens: o.maxTokens ?? null,
      thinking: o.thinking,
      background: o.background ?? false,
      onToken: channel,
    });
  } finally {
    // Only foreground chats of a known local tier measure the pace; a failed call still counts.
    if (o.tierId && !o.background && !o.tierId.startsWith('cloud:')) recordPace(o.tierId, o.modelPath, answer, times);
  }
}

export interface CloudChatOptions extends StreamCallbacks {
  providerId: string;
  messages: ChatMsg[];
  maxTokens?: number;
  thinking: boolean;
}

export async function streamCloudChat(o: CloudChatOptions): Promise<void> {
  await cloud.chatStream({
    providerId: o.providerId,
    messages: o.messages,
    maxTokens: o.maxTokens ?? null,
    thinking: o.thinking,
    onToken: channelFor(o),
  });
}

export interface ChatOptions extends StreamCallbacks {
  messages: ChatMsg[];
  thinking: boolean;
  ctxSize?: number;
  maxTokens?: number;
  background?: boolean;
}

export async function streamChat(o: ChatOptions): Promise<void> {
  const target = await resolveChatTarget();
  if (target.kind === 'cloud') {
    if (!(await ensureCloudConsent(target.providerId))) throw new CloudConsentDeclinedError(target.providerId);
    return streamCloudChat({ ...o, providerId: target.providerId });
  }
  if (target.kind === 'local') {
    return streamLocalChat({ ...o, modelPath: target.modelPath, tierId: target.tierId, ctxSize: o.ctxSize ?? contextSize() });
  }
  throw new Error(NO_MODEL_MESSAGE);
}

export async function cancelChat(): Promise<void> {
  await engine.cancelChat().catch(() => {});
}

/** Hands a consumer the whole answer so far instead of each piece. */
export function accumulate(cb: (whole: string) => void): (piece: string) => void {
  let whole = '';
  return (piece) => {
    whole += piece;
    cb(whole);
  };
}

/** A stream failure, with the text that arrived before it. */
export class GenerationError extends Error {
  constructor(
    override readonly cause: unknown,
    readonly partialText: string,
  ) {
    super(errorText(cause));
    this.name = 'GenerationError';
  }
}

export interface GenerateOptions {
  system: string;
  user: string;
  maxTokens: number;
  onToken?: (whole: string) => void;
  onFinish?: (reason: string) => void;
  signal?: AbortSignal;
}
export type Generate = (o: GenerateOptions) => Promise<string>;

/** The answer budget after leaving room for the prompt in the context. */
export function clampBudget(maxTokens: number, thinking: boolean, ctx: number, promptChars: number): number {
  const wanted = maxTokens + (thinking ? THINKING_EXTRA_TOKENS : 0);
  if (ctx <= 0) return wanted;
  const room = ctx - Math.ceil(promptChars / CHARS_PER_TOKEN) - CLAMP_MARGIN_TOKENS;
  if (room >= wanted) return wanted;
  const clamped = Math.max(MIN_CLAMPED_TOKENS, room);
  console.warn(`[generate] completion budget clamped to ${clamped} (asked ${wanted}, context ${ctx})`);
  return clamped;
}

/**
 * One-shot prompts. An abort resolves at once with the text so far (the stream ends by itself;
 * callers that need the engine free call cancelChat). A stream failure rejects with a
 * GenerationError carrying the partial text, so a half answer is never taken for a whole one.
 */
export function makeGenerator(stream: (o: ChatOptions) => Promise<void> = streamChat, thinking = false): Generate {
  return (g) => {
    const messages: ChatMsg[] = g.system ? [{ role: 'system', content: g.system }, { role: 'user', content: g.user }] : [{ role: 'user', content: g.user }];
    const ctx = contextSize();
    const promptChars = messages.reduce((n, m) => n + m.content.length, 0);
    const maxTokens = clampBudget(g.maxTokens, thinking, ctx, promptChars);
    let text = '';
    return new Promise<string>((resolve, reject) => {
      let settled = false;
      let timer: ReturnType<typeof setInterval> | undefined;
      const settle = (fn: () => void) => {
        if (settled) return;
        settled = true;
        if (timer !== undefined) clearInterval(timer);
        fn();
      };
      if (g.signal) {
        if (g.signal.aborted) return settle(() => resolve(text));
        timer = setInterval(() => {
          if (g.signal?.aborted) settle(() => resolve(text));
        }, ABORT_POLL_MS);
      }
      stream({
        messages,
        ctxSize: ctx,
        maxTokens,
        thinking,
        onToken: (piece) => {
          if (settled) return;
          text += piece;
          g.onToken?.(text);
        },
        onFinish: (reason) => {
          if (!settled) g.onFinish?.(reason);
        },
      }).then(
        () => settle(() => resolve(text)),
        (e) => settle(() => reject(e instanceof CloudConsentDeclinedError ? e : new GenerationError(e, text))),
      );
    });
  };
}
