/** At most this many embeds of one kind are mounted in a note. */
export const EMBED_LIMIT = 10;

export const TOO_MANY_EMBEDS_TEXT = `Too many embedded views (showing the first ${EMBED_LIMIT}).`;

export type EmbedPlan = { kind: 'mount'; body: string } | { kind: 'overflow'; text: string };

/** The block text of an embed placeholder; a body that is not valid URI encoding is empty. */
export function decodeEmbedBody(data: string | null | undefined): string {
  try {
    return decodeURIComponent(data ?? '');
  } catch {
    return '';
  }
}

/** What each placeholder (in document order) gets: a mounted embed, or the overflow text. */
export function planEmbeds(dataBodies: readonly (string | null | undefined)[], limit = EMBED_LIMIT): EmbedPlan[] {
  return dataBodies.map((data, index) =>
    index < limit ? { kind: 'mount', body: decodeEmbedBody(data) } : { kind: 'overflow', text: TOO_MANY_EMBEDS_TEXT },
  );
}
