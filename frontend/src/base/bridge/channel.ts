// A per-call channel: the back end sends numbered messages {index, message} and finally
// {index, end}; the handler sees the messages strictly in index order, whatever order they
// arrive in.

import { registerCallback, unregisterCallback } from './callbacks';

export const CHANNEL_PREFIX = '__CHANNEL__:';

export type ChannelPacket<T> = { index: number; message: T } | { index: number; end: true };

// The ordering rule on its own, so it can be tested without a back end.
export class InOrderDelivery<T> {
  #next = 0;
  #early = new Map<number, T>();
  #endIndex: number | undefined;
  #finished = false;

  constructor(
    private readonly deliver: (message: T) => void,
    private readonly finish: () => void,
  ) {}

  get finished(): boolean {
    return this.#finished;
  }

  receive(packet: ChannelPacket<T>): void {
    if (this.#finished) return;
    if ('end' in packet) {
      if (packet.index === this.#next) this.#close();
      else this.#endIndex = packet.index;
      return;
    }
    if (packet.index !== this.#next) {
      this.#early.set(packet.index, packet.message);
      return;
    }
    this.#hand(packet.message);
    this.#next++;
    while (this.#early.has(this.#next)) {
      const message = this.#early.get(this.#next) as T;
      this.#early.delete(this.#next);
      this.#hand(message);
      this.#next++;
    }
    if (this.#endIndex === this.#next) this.#close();
  }

  // A listener that throws on one message must not stall the messages after it.
  #hand(message: T): void {
    try {
      this.deliver(message);
    } catch (error) {
      console.error('vellumly: a channel listener failed:', error);
    }
  }

  #close(): void {
    this.#finished = true;
    this.#early.clear();
    this.finish();
  }
}

export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #delivery: InOrderDelivery<T>;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.#delivery = new InOrderDelivery<T>(
      (m) => this.onmessage(m),
      () => unregisterCallback(this.id),
    );
    this.id = registerCallback((packet) => this.#delivery.receive(packet as ChannelPacket<T>));
  }

  /** Stops listening: for a call that ended without closing its channel (a failure). */
  close(): void {
    unregisterCallback(this.id);
  }

  // How the channel travels as a command argument.
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}
