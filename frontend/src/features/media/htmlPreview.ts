// HTML and Word previews are shown as a whole document in a sandboxed frame, behind a policy tag
// that allows nothing but inline styles and embedded images.

export const PREVIEW_POLICY =
  '<meta http-equiv="Content-Security-Policy" content="default-src \'none\'; img-src data:; style-src \'unsafe-inline\'">';
export const LOCAL_RESOURCES_NOTICE = 'Images and stylesheets referenced by this file are not shown in this preview.';

/** The frame's document: the policy tag before everything else. */
export function framedDocument(html: string): string {
  return `${PREVIEW_POLICY}${html}`;
}

const RESOURCE_ATTRS: [string, string][] = [
  ['img', 'src'],
  ['source', 'src'],
  ['script', 'src'],
  ['video', 'src'],
  ['audio', 'src'],
];

function isLocal(value: string | null): boolean {
  const v = (value ?? '').trim();
  if (v === '' || v.startsWith('//') || v.startsWith('#')) return false;
  return !/^[a-z][a-z0-9+.-]*:/i.test(v);
}

/** Whether the page names files beside it that the frame cannot load. */
export function refersToLocalResources(html: string): boolean {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  for (const [tag, attr] of RESOURCE_ATTRS) {
    for (const el of Array.from(doc.getElementsByTagName(tag))) if (isLocal(el.getAttribute(attr))) return true;
  }
  for (const link of Array.from(doc.getElementsByTagName('link'))) {
    const rel = (link.getAttribute('rel') ?? '').toLowerCase().split(/\s+/);
    if (rel.includes('stylesheet') && isLocal(link.getAttribute('href'))) return true;
  }
  return false;
}
