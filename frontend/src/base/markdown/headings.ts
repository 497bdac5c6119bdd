// Letters and digits of every script count as word characters, so headings written in any
// language get distinct ids instead of collapsing to an empty one.
const NOT_SLUG = /[^\p{L}\p{M}\p{N}\p{Pc}\s-]/gu;

/** The id of a heading; equal headings get equal ids. */
export function headingSlug(text: string): string {
  return text
    .toLowerCase()
    .trim()
    .replace(NOT_SLUG, '')
    .replace(/[\s_]+/g, '-')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
}
