import { describe, expect, it } from 'vitest';
import { decodeEmbedBody, EMBED_LIMIT, planEmbeds, TOO_MANY_EMBEDS_TEXT } from './embeds';

describe('planEmbeds', () => {
  it('mounts the first ten of twelve view blocks and shows the message in the other two', () => {
    const plans = planEmbeds(Array.from({ length: 12 }, (_, i) => encodeURIComponent(`view ${i}`)));
    expect(EMBED_LIMIT).toBe(10);
    expect(TOO_MANY_EMBEDS_TEXT).toBe('Too many embedded views (showing the first 10).');
    expect(plans.slice(0, 10)).toEqual(Array.from({ length: 10 }, (_, i) => ({ kind: 'mount', body: `view ${i}` })));
    expect(plans.slice(10)).toEqual([
      { kind: 'overflow', text: 'Too many embedded views (showing the first 10).' },
      { kind: 'overflow', text: 'Too many embedded views (showing the first 10).' },
    ]);
  });

  it('mounts exactly the limit with no message', () => {
    expect(planEmbeds(Array.from({ length: 10 }, () => 'x')).every((p) => p.kind === 'mount')).toBe(true);
  });
});

describe('decodeEmbedBody', () => {
  it.each([
    ['a%20b%0Ac', 'a b\nc'],
    ['%E0%A4%A', ''],
    ['100%', ''],
    [null, ''],
    [undefined, ''],
    ['', ''],
  ])('%j', (data, body) => {
    expect(decodeEmbedBody(data)).toBe(body);
  });
});
