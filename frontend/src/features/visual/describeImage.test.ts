import { beforeEach, describe, expect, it } from 'vitest';
import type { CloudProvider } from '../../base/model';
import {
  DESCRIBE_MAX_BYTES,
  DESCRIBE_PROMPT,
  decodedSize,
  describeImage,
  describeMediaType,
  describeProvider,
  grantDescribeConsent,
  hasDescribeConsent,
  isLocalAddress,
  type DescribeIo,
} from './describeImage';
import { toBase64 } from '../../base/bridge/base64';

describe('addresses a describe request must not name', () => {
  it.each([
    ['http://localhost/a.png', true],
    ['http://printer.local/a.png', true],
    ['http://app.localhost:8080/a.png', true],
    ['http://127.0.0.1/a.png', true],
    ['http://10.1.2.3/a.png', true],
    ['http://172.16.0.1/a.png', true],
    ['http://172.32.0.1/a.png', false],
    ['http://192.168.1.1/a.png', true],
    ['http://169.254.169.254/latest', true],
    ['http://0.0.0.0/', true],
    ['http://2130706433/', true], // 127.0.0.1 as one number
    ['http://0x7f.1/', true],
    ['http://0177.0.0.1/', true],
    ['http://[::1]/a.png', true],
    ['http://[fe80::1]/a.png', true],
    ['http://[fd00::5]/a.png', true],
    ['http://[::ffff:192.168.0.1]/a.png', true],
    ['http://[::ffff:8.8.8.8]/a.png', false],
    ['https://example.com/cat.png', false],
    ['https://8.8.8.8/cat.png', false],
    ['data:image/png;base64,AAAA', false],
    ['asset://localhost/home/me/cat.png', false],
  ])('%s', (src, expected) => expect(isLocalAddress(src)).toBe(expected));
});

describe('the media type sent', () => {
  it.each([
    ['data:image/webp;base64,AAAA', 'image/png', 'image/webp'],
    ['https://x/cat', 'image/jpeg; charset=binary', 'image/jpeg'],
    ['https://x/cat.GIF?size=2', '', 'image/gif'],
    ['https://x/cat.svg', 'image/svg+xml', null],
    ['https://x/cat.bmp', '', null],
  ])('%s with %j', (src, fetched, expected) => expect(describeMediaType(src, fetched)).toBe(expected));

  it.each([
    ['', 0],
    ['AA==', 1],
    ['AAA=', 2],
    ['AAAA', 3],
  ])('decoded size of %j', (b64, n) => expect(decodedSize(b64)).toBe(n));
});

describe('describing an image', () => {
  const png = (size: number) => ({ bytes: new Uint8Array(size), type: 'image/png' });
  function io(image: { bytes: Uint8Array; type: string }) {
    const sent: unknown[] = [];
    const fetched: string[] = [];
    const value: DescribeIo = {
      fetchImage: async (url) => {
        fetched.push(url);
        return image;
      },
      describe: async (args) => {
        sent.push(args);
        return '  A cat on a mat.  ';
      },
    };
    return { value, sent, fetched };
  }

  it('sends the image with its type and the fixed prompt, and answers the trimmed text', async () => {
    const t = io(png(10));
    expect(await describeImage('cat.png', 'asset://localhost/n/cat.png', 'openai', t.value)).toBe('A cat on a mat.');
    expect(t.sent).toEqual([{ providerId: 'openai', imageBase64: toBase64(new Uint8Array(10)), mediaType: 'image/png', prompt: DESCRIBE_PROMPT }]);
  });

  it.each([
    { name: 'no source', src: '', shown: '', image: png(1), error: 'This image has no source to read.', fetches: 0 },
    { name: 'a private address', src: 'http://192.168.0.2/a.png', shown: 'http://192.168.0.2/a.png', image: png(1), error: 'This image address is not reachable for AI describe.', fetches: 0 },
    { name: 'an unsupported type', src: 'a.svg', shown: 'asset://localhost/a.svg', image: { bytes: new Uint8Array(1), type: 'image/svg+xml' }, error: 'This image type cannot be described. Try PNG, JPEG, GIF, or WebP.', fetches: 1 },
    { name: 'over 4 MiB', src: 'a.png', shown: 'asset://localhost/a.png', image: png(DESCRIBE_MAX_BYTES + 1), error: 'This image is too large to describe. Try a smaller image.', fetches: 1 },
  ])('refuses $name before anything is sent', async ({ src, shown, image, error, fetches }) => {
    const t = io(image);
    await expect(describeImage(src, shown, 'openai', t.value)).rejects.toThrow(error);
    expect(t.sent).toEqual([]);
    expect(t.fetched).toHaveLength(fetches);
  });

  it('exactly 4 MiB is still sent', async () => {
    const t = io(png(DESCRIBE_MAX_BYTES));
    await describeImage('a.png', 'asset://localhost/a.png', 'openai', t.value);
    expect(t.sent).toHaveLength(1);
  });
});

describe('provider and consent', () => {
  const p = (id: string, kind: CloudProvider['kind'], hasKey: boolean, enabled = true): CloudProvider => ({ id, label: id, kind, baseUrl: '', model: '', enabled, hasKey, supportsThinking: false });
  beforeEach(() => localStorage.clear());

  it('the first keyed provider that reads images', () => {
    expect(describeProvider([p('a', 'anthropic', false), p('x', 'open-ai-compat', true, false), p('b', 'open-ai-compat', true), p('c', 'anthropic', true)])?.id).toBe('b');
    expect(describeProvider([p('a', 'anthropic', false)])).toBeNull();
  });

  it('consent is per provider and the old shared flag is dropped', () => {
    localStorage.setItem('vellumly-image-describe-consent', 'true');
    expect(hasDescribeConsent('openai')).toBe(false);
    grantDescribeConsent('openai');
    expect(hasDescribeConsent('openai')).toBe(true);
    expect(hasDescribeConsent('anthropic')).toBe(false);
    expect(localStorage.getItem('vellumly-image-describe-consent')).toBeNull();
  });
});
