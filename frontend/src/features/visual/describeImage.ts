// Describing an image with a cloud model: which provider, whether the user agreed for that
// provider, and every check that must pass before a single byte is sent.
import { toBase64 } from '../../base/bridge/base64';
import type { CloudProvider } from '../../base/model';
import { readKey, writeKey } from '../../state/settings/store';

export const DESCRIBE_PROMPT = 'Describe this image for someone who cannot see it. One or two plain sentences. No preamble.';
/** The largest image sent, in decoded bytes. */
export const DESCRIBE_MAX_BYTES = 4 * 1024 * 1024;
export const DESCRIBE_MEDIA_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'] as const;

export const DESCRIBE_TEXT = {
  noSource: 'This image has no source to read.',
  unreachable: 'This image address is not reachable for AI describe.',
  badType: 'This image type cannot be described. Try PNG, JPEG, GIF, or WebP.',
  tooLarge: 'This image is too large to describe. Try a smaller image.',
  consent: (label: string) => `This image will be sent to ${label} to write a description.`,
  consentDetail: 'Nothing else from your notes is sent. This happens only when you ask.',
} as const;

/** Consent is given per provider, so a newly keyed provider asks again. */
const CONSENT_PREFIX = 'vellumly-image-describe-consent-';
const OLD_CONSENT_KEY = 'vellumly-image-describe-consent';

export function hasDescribeConsent(providerId: string): boolean {
  return readKey(`${CONSENT_PREFIX}${providerId}`) === 'true';
}
export function grantDescribeConsent(providerId: string): void {
  writeKey(`${CONSENT_PREFIX}${providerId}`, 'true');
  writeKey(OLD_CONSENT_KEY, null);
}

/** The first keyed provider that can read images (a switched-off one would refuse the request). */
export function describeProvider(providers: readonly CloudProvider[]): CloudProvider | null {
  return providers.find((p) => p.hasKey && p.enabled && (p.kind === 'anthropic' || p.kind === 'open-ai-compat')) ?? null;
}

function ipv4Parts(host: string): number[] | null {
  const parts = host.split('.');
  if (parts.length < 1 || parts.length > 4) return null;
  const values: number[] = [];
  for (const p of parts) {
    if (!/^(0x[0-9a-f]+|0[0-7]*|[1-9][0-9]*)$/i.test(p)) return null;
    values.push(/^0x/i.test(p) ? parseInt(p.slice(2), 16) : p.length > 1 && p.startsWith('0') ? parseInt(p, 8) : Number(p));
  }
  // The short forms: the last part fills the remaining bytes (a.b.c.d, a.b.cd, a.bcd, abcd).
  const last = values.pop()!;
  const room = 4 - values.length;
  if (values.some((v) => v > 255) || last >= 2 ** (8 * room)) return null;
  const tail: number[] = [];
  for (let i = room - 1; i >= 0; i--) tail.push(Math.floor(last / 2 ** (8 * i)) % 256);
  return [...values, ...tail];
}

function privateIpv4([a, b]: number[]): boolean {
  return a === 0 || a === 10 || a === 127 || (a === 169 && b === 254) || (a === 172 && b! >= 16 && b! <= 31) || (a === 192 && b === 168);
}

function privateIpv6(host: string): boolean {
  const h = host.toLowerCase();
  if (h === '::1') return true;
  const mapped = /^::ffff:(.+)$/.exec(h);
  if (mapped) {
    const v4 = ipv4Parts(mapped[1]!);
    if (v4) return privateIpv4(v4);
    const hex = /^([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(mapped[1]!);
    if (hex) {
      const hi = parseInt(hex[1]!, 16);
      const lo = parseInt(hex[2]!, 16);
      return privateIpv4([hi >> 8, hi & 255, lo >> 8, lo & 255]);
    }
    return false;
  }
  const first = parseInt(h.split(':')[0] || '0', 16);
  return (first & 0xffc0) === 0xfe80 || (first & 0xfe00) === 0xfc00;
}

/** A web address on this machine or the local network, which a describe request must never name. */
export function isLocalAddress(src: string): boolean {
  let url: URL;
  try {
    url = new URL(src);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  const host = url.hostname.toLowerCase().replace(/^\[|\]$/g, '');
  if (host === 'localhost' || host.endsWith('.localhost') || host.endsWith('.local')) return true;
  if (host.includes(':')) return privateIpv6(host);
  const v4 = ipv4Parts(host);
  return v4 !== null && privateIpv4(v4);
}

const EXTENSION_TYPES: Record<string, string> = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', webp: 'image/webp' };

/** The media type to send: a data address's own, else the fetched one, else the file extension's. */
export function describeMediaType(src: string, fetchedType: string): string | null {
  const data = /^data:([^;,]+)/i.exec(src);
  const fetched = fetchedType.split(';')[0]!.trim().toLowerCase();
  const ext = /\.([a-z0-9]+)(?:[?#].*)?$/i.exec(src)?.[1]?.toLowerCase() ?? '';
  const type = data?.[1]?.toLowerCase() || fetched || EXTENSION_TYPES[ext] || '';
  return (DESCRIBE_MEDIA_TYPES as readonly string[]).includes(type) ? type : null;
}

/** The byte size base64 text decodes to. */
export function decodedSize(base64: string): number {
  const padding = /=*$/.exec(base64)![0].length;
  return Math.floor((base64.length * 3) / 4) - padding;
}

export interface DescribeIo {
  /** Fetches what the page shows for the address; fails as the page's fetch fails. */
  fetchImage(url: string): Promise<{ bytes: Uint8Array; type: string }>;
  describe(args: { providerId: string; imageBase64: string; mediaType: string; prompt: string }): Promise<string>;
}

/** Reads, checks and describes one image; throws the text to show. */
export async function describeImage(src: string, displayed: string, providerId: string, io: DescribeIo): Promise<string> {
  if (src.trim() === '') throw new Error(DESCRIBE_TEXT.noSource);
  if (isLocalAddress(displayed)) throw new Error(DESCRIBE_TEXT.unreachable);
  const fetched = await io.fetchImage(displayed);
  const mediaType = describeMediaType(displayed, fetched.type);
  if (!mediaType) throw new Error(DESCRIBE_TEXT.badType);
  const imageBase64 = toBase64(fetched.bytes);
  if (decodedSize(imageBase64) > DESCRIBE_MAX_BYTES) throw new Error(DESCRIBE_TEXT.tooLarge);
  const text = await io.describe({ providerId, imageBase64, mediaType, prompt: DESCRIBE_PROMPT });
  return String(text).trim();
}
