import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// A stand-in for the browser's WebSocket: records what the page sends and lets the test answer.
class FakeSocket {
  static last: FakeSocket | undefined;
  static readonly OPEN = 1;
  readyState = 0;
  binaryType = 'blob';
  sent: (string | Uint8Array)[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onclose: ((e: { code: number; reason: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.last = this;
    queueMicrotask(() => {
      this.readyState = FakeSocket.OPEN;
      this.onopen?.();
    });
  }
  send(frame: string | Uint8Array) {
    this.sent.push(frame);
  }
  receive(message: unknown) {
    this.onmessage?.({ data: message instanceof ArrayBuffer ? message : JSON.stringify(message) });
  }
  drop(reason = '') {
    this.readyState = 3;
    this.onclose?.({ code: 1006, reason });
  }
  frames(): Record<string, unknown>[] {
    return this.sent.map((f) => JSON.parse(typeof f === 'string' ? f : new TextDecoder('utf-8', { fatal: true }).decode(f)) as Record<string, unknown>);
  }
}

const TOKEN = 'ab'.repeat(32);

async function loadTransport(hash: string) {
  vi.resetModules();
  history.replaceState(null, '', `/${hash}`);
  return import('./transport');
}

async function greeted(hash = `#token=${TOKEN}`, maxMessage?: number) {
  const transport = await loadTransport(hash);
  const connected = transport.connect();
  await vi.waitFor(() => expect(FakeSocket.last?.sent.length).toBe(1));
  const socket = FakeSocket.last as FakeSocket;
  socket.receive({ kind: 'hello', page: transport.pageId, testHooks: true, door: 'browser', assetKey: 'k3y', maxMessage });
  await connected;
  return { transport, socket };
}

beforeEach(() => {
  vi.stubGlobal('WebSocket', FakeSocket);
  sessionStorage.clear();
  FakeSocket.last = undefined;
});
afterEach(() => vi.unstubAllGlobals());

describe('the launch token', () => {
  it('is taken from the fragment, kept for the tab, and removed from the address', async () => {
    const { transport, socket } = await greeted();
    expect(socket.url).toBe(`ws://${location.host}/ws`);
    expect(socket.frames()[0]).toEqual({ kind: 'hello', token: TOKEN, page: transport.pageId });
    expect(location.hash).toBe('');
    expect(sessionStorage.getItem(transport.TOKEN_STORAGE_KEY)).toBe(TOKEN);
    // A reload of the tab finds it in session storage.
    const again = await loadTransport('');
    expect(again.launchToken()).toBe(TOKEN);
  });

  it.each([
    ['#token=', null],
    ['#token=not-hex!', null],
    ['#other=1&token=' + TOKEN, TOKEN],
    ['token=' + TOKEN, TOKEN],
  ])('reads %j as %j', async (hash, token) => {
    const { tokenFromFragment } = await loadTransport('');
    expect(tokenFromFragment(hash)).toBe(token);
  });

  it('without a token the page does not connect and says why', async () => {
    const transport = await loadTransport('');
    await expect(transport.connect()).rejects.toBe(transport.NO_TOKEN_TEXT);
    expect(FakeSocket.last).toBeUndefined();
  });

  it('a refused socket rejects with the reason the door gave', async () => {
    const transport = await loadTransport(`#token=${TOKEN}`);
    const connected = transport.connect();
    await vi.waitFor(() => expect(FakeSocket.last?.sent.length).toBe(1));
    FakeSocket.last?.drop('Open the address that Vellumly printed when it started.');
    await expect(connected).rejects.toBe('Open the address that Vellumly printed when it started.');
  });
});

describe('calls over the socket', () => {
  it('answers each call by its id, in whatever order the answers come', async () => {
    const { transport, socket } = await greeted();
    const first = transport.send('is_debug_build', {});
    const second = transport.send('read_file', { path: '/x' });
    const third = transport.send('plugin:vellumly-test|blob', { size: 2 });
    await Promise.resolve();
    const [a, b, c] = socket.frames().slice(1) as [{ id: number }, { id: number }, { id: number }];
    expect(socket.frames()[2]).toEqual({ kind: 'call', id: b.id, cmd: 'read_file', args: { path: '/x' } });
    socket.receive({ kind: 'answer', id: b.id, error: 'No such file' });
    socket.receive({ kind: 'answer', id: a.id, ok: true });
    const bytes = new ArrayBuffer(10);
    new DataView(bytes).setBigUint64(0, BigInt(c.id));
    new Uint8Array(bytes).set([1, 2], 8);
    socket.receive(bytes);
    await expect(first).resolves.toBe(true);
    await expect(second).rejects.toBe('No such file');
    expect(Array.from((await third) as Uint8Array)).toEqual([1, 2]);
  });

  it('a frame holding several messages hands on each one, in order, as if each had its own frame', async () => {
    const { transport, socket } = await greeted();
    const { Channel } = await import('./channel');
    const seen: string[] = [];
    const channel = new Channel<string>((m) => {
      seen.push(m);
      if (m === 'b') throw new Error('a listener that fails');
    });
    const call = transport.send('chat_stream', { onToken: channel });
    await Promise.resolve();
    const { id } = socket.frames()[1] as { id: number };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const answered = vi.fn();
    void call.then(answered);
    socket.receive([
      { kind: 'channel', id: channel.id, index: 0, message: 'a' },
      { kind: 'channel', id: channel.id, index: 1, message: 'b' },
      { kind: 'channel', id: channel.id, index: 2, message: 'c' },
    ]);
    expect(seen).toEqual(['a', 'b', 'c']);
    expect(console.error).toHaveBeenCalledTimes(1);
    socket.receive([{ kind: 'channel', id: channel.id, index: 3, end: true }, { kind: 'answer', id, ok: null }]);
    await expect(call).resolves.toBeNull();
    socket.receive({ kind: 'channel', id: channel.id, index: 4, message: 'late' });
    expect(seen).toEqual(['a', 'b', 'c']);
  });

  it('local file addresses carry the key the socket told', async () => {
    await greeted();
    const { assetUrl } = await import('./index');
    expect(assetUrl('/home/a/My Notes/pic #1?.png')).toBe('/asset/k3y/%2Fhome%2Fa%2FMy%20Notes%2Fpic%20%231%3F.png');
  });

  it('a replaced page fails its waiting calls and every later one', async () => {
    const { transport, socket } = await greeted();
    const waiting = transport.send('is_debug_build', {});
    await Promise.resolve();
    socket.receive({ kind: 'replaced' });
    socket.drop();
    await expect(waiting).rejects.toBe(transport.REPLACED_TEXT);
    await expect(transport.send('is_debug_build', {})).rejects.toBe(transport.REPLACED_TEXT);
    expect(transport.isReplaced()).toBe(true);
  });

  it('a lost socket fails the waiting calls instead of leaving them hanging', async () => {
    const { transport, socket } = await greeted();
    const waiting = transport.send('is_debug_build', {});
    await Promise.resolve();
    socket.drop();
    await expect(waiting).rejects.toBe(transport.LOST_TEXT);
    await expect(transport.send('is_debug_build', {})).rejects.toBe(transport.LOST_TEXT);
  });

  it('arguments encoded in advance go in one binary frame holding the JSON a text call would hold', async () => {
    const { transport, socket } = await greeted(`#token=${TOKEN}`, 200);
    const utf8 = (text: string) => new TextEncoder().encode(text);
    const args = { payloads: [{ path: '/n/Тетрадь.md', tags: ['📅'] }] };
    const call = transport.sendEncoded('index_upsert_batch', [utf8('{"payloads":'), utf8(JSON.stringify(args.payloads)), utf8('}')]);
    await vi.waitFor(() => expect(socket.sent.length).toBe(2));
    const frame = socket.sent[1];
    expect(frame).toBeInstanceOf(Uint8Array);
    const { id } = socket.frames()[1] as { id: number };
    expect(socket.frames()[1]).toEqual({ kind: 'call', id, cmd: 'index_upsert_batch', args });
    socket.receive({ kind: 'answer', id, ok: null });
    await expect(call).resolves.toBeNull();
    // The limit counts the frame's bytes.
    const big = transport.sendEncoded('index_upsert_batch', [utf8(`{"payloads":["${'é'.repeat(80)}"]}`)]);
    await expect(big).rejects.toMatch(/^This request is too large to send to Vellumly/);
    expect(socket.sent.length).toBe(2);
  });

  it('a call past the door\'s limit fails alone, unsent, and the socket keeps working', async () => {
    const limit = 300;
    const { transport, socket } = await greeted(`#token=${TOKEN}`, limit);
    const frame = (content: string) => JSON.stringify({ kind: 'call', id: 2, cmd: 'save_file', args: { path: '/x', content } });
    const ascii = 'a'.repeat(limit - frame('').length);
    const pairs = '😀'.repeat(Math.floor(ascii.length / 4)) + 'a'.repeat(ascii.length % 4);
    // "é" is two bytes and "😀" four on the wire, though one and two code units in the page.
    const cases: [string, string, boolean][] = [
      ['exactly the limit', ascii, true],
      ['one byte over', ascii + 'a', false],
      ['two-byte letters counted as bytes', 'é'.repeat(Math.ceil(ascii.length / 2) + 1), false],
      ['four-byte pairs counted as bytes', pairs, true],
      ['four-byte pairs one over', pairs + 'a', false],
    ];
    for (const [name, content, fits] of cases) {
      const sentBefore = socket.sent.length;
      const call = transport.send('save_file', { path: '/x', content });
      if (fits) {
        await vi.waitFor(() => expect(socket.sent.length, name).toBe(sentBefore + 1));
        const { id } = socket.frames().at(-1) as { id: number };
        socket.receive({ kind: 'answer', id, ok: null });
        await expect(call, name).resolves.toBeNull();
      } else {
        await expect(call, name).rejects.toMatch(/^This request is too large to send to Vellumly \(0\.0 MiB; the limit is 0\.0 MiB\)\.$/);
        expect(socket.sent.length, name).toBe(sentBefore);
      }
    }
  });
});
