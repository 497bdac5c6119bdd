import DOMPurify from 'dompurify';

// Note text is outside input: it must never bring styles that restyle the window, forms that
// post somewhere, or buttons that redirect a form. DOMPurify's defaults already drop scripts,
// event handlers and script URLs.
const CONFIG = {
  FORBID_TAGS: ['style', 'form'],
  FORBID_ATTR: ['formaction'],
};

/** Every rendered HTML passes here before it enters the page. */
export function sanitizeHtml(html: string): string {
  return DOMPurify.sanitize(html, CONFIG) as string;
}
