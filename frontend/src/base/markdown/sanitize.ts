import DOMPurify from 'dompurify';
import { taskBoxMarker } from './markedConfig';

// Note text is outside input: it must never bring styles that restyle the window, forms that
// post somewhere, or controls that take the user's typing and look like the program's own.
// DOMPurify's defaults already drop scripts, event handlers and script URLs.
export const FORM_CONTROLS = ['form', 'input', 'button', 'select', 'textarea', 'option', 'optgroup', 'datalist', 'fieldset', 'output'];
const CONFIG = {
  FORBID_TAGS: ['style', ...FORM_CONTROLS],
  FORBID_ATTR: ['formaction'],
};

// Task boxes are the one control rendered notes show; they come only from the renderer's marker
// (raw HTML can at most write the same marker, which gives the same disabled box as "- [ ]").
const TASK_BOXES: ReadonlyArray<[string, string]> = [
  [taskBoxMarker(true), '<input checked="" disabled="" type="checkbox">'],
  [taskBoxMarker(false), '<input disabled="" type="checkbox">'],
];

/** Every rendered HTML passes here before it enters the page. */
export function sanitizeHtml(html: string): string {
  let out = DOMPurify.sanitize(html, CONFIG) as string;
  for (const [marker, box] of TASK_BOXES) out = out.replaceAll(marker, box);
  return out;
}
