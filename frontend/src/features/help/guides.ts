// The guides as complete HTML documents for the Help tab's frame: rendered like an exported
// note, with light text on a transparent page in a dark theme.
import { EXPORT_STYLESHEET, exportHtmlDocument, prepareExportDocument } from '../export';
import { MARKDOWN_GUIDE, MERMAID_GUIDE } from './guideTexts';

export const GUIDES = {
  'markdown-guide': { title: 'Markdown Guide', text: MARKDOWN_GUIDE },
  'mermaid-guide': { title: 'Mermaid Guide', text: MERMAID_GUIDE },
} as const;
export type GuideId = keyof typeof GUIDES;

export const DARK_GUIDE_STYLES = `
html, body { background: transparent !important; color: #f0f6fc !important; }
.markdown-body { color: #f0f6fc !important; }
.markdown-body a { color: #4aa3d4 !important; }
.markdown-body blockquote { color: #8b949e !important; border-color: #30363d !important; }
.markdown-body table, .markdown-body th, .markdown-body td, .markdown-body hr, .markdown-body h1, .markdown-body h2 { border-color: #30363d !important; }
.markdown-body code, .markdown-body pre { background: rgba(110, 118, 129, 0.25) !important; color: #f0f6fc !important; }
.markdown-body table tr, .markdown-body th { background: rgba(110, 118, 129, 0.1) !important; }
.markdown-body hr { background: rgba(110, 118, 129, 0.4) !important; }
`;

export async function guideDocument(id: GuideId, dark: boolean): Promise<string> {
  const guide = GUIDES[id];
  const prepared = await prepareExportDocument(guide.text, null, EXPORT_STYLESHEET);
  try {
    return exportHtmlDocument(prepared.body.innerHTML, guide.title, EXPORT_STYLESHEET + (dark ? DARK_GUIDE_STYLES : ''));
  } finally {
    prepared.dispose();
  }
}

export function isGuide(id: string): id is GuideId {
  return id in GUIDES;
}
