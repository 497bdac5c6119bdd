import { describe, expect, it, vi } from 'vitest';
import { Channel, InOrderDelivery, type ChannelPacket } from './channel';
import { runCallback } from './callbacks';

function deliver(packets: ChannelPacket<string>[]) {
  const seen: string[] = [];
  const finish = vi.fn();
  const d = new InOrderDelivery<string>((m) => seen.push(m), finish);
  for (const p of packets) d.receive(p);
  return { seen, finished: finish.mock.calls.length };
}

describe('in-order channel delivery', () => {
  const cases: { name: string; packets: ChannelPacket<string>[]; seen: string[]; finished: number }[] = [
    {
      name: 'in order',
      packets: [{ index: 0, message: 'a' }, { index: 1, message: 'b' }, { index: 2, end: true }],
      seen: ['a', 'b'],
      finished: 1,
    },
    {
      name: 'index 2 before 1',
      packets: [{ index: 0, message: 'a' }, { index: 2, message: 'c' }, { index: 1, message: 'b' }, { index: 3, end: true }],
      seen: ['a', 'b', 'c'],
      finished: 1,
    },
    {
      name: 'the end marker overtakes the last message',
      packets: [{ index: 0, message: 'a' }, { index: 2, end: true }, { index: 1, message: 'b' }],
      seen: ['a', 'b'],
      finished: 1,
    },
    {
      name: 'everything reversed',
      packets: [{ index: 3, end: true }, { index: 2, message: 'c' }, { index: 1, message: 'b' }, { index: 0, message: 'a' }],
      seen: ['a', 'b', 'c'],
      finished: 1,
    },
    {
      name: 'nothing after the end',
      packets: [{ index: 0, end: true }, { index: 0, message: 'late' }],
      seen: [],
      finished: 1,
    },
    {
      name: 'a gap keeps later messages back',
      packets: [{ index: 1, message: 'b' }, { index: 2, message: 'c' }],
      seen: [],
      finished: 0,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(deliver(c.packets)).toEqual({ seen: c.seen, finished: c.finished });
    });
  }
});

describe('Channel', () => {
  it('travels as its reference and lets go of its callback when it ends', () => {
    const got: unknown[] = [];
    const channel = new Channel<string>((m) => got.push(m));
    expect(JSON.stringify({ onToken: channel })).toBe(`{"onToken":"__CHANNEL__:${channel.id}"}`);
    expect(runCallback(channel.id, { index: 0, message: 'x' })).toBe(true);
    expect(runCallback(channel.id, { index: 1, end: true })).toBe(true);
    expect(runCallback(channel.id, { index: 2, message: 'y' })).toBe(false);
    expect(got).toEqual(['x']);
  });
});
