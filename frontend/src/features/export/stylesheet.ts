// The stand-alone stylesheet of exported notes (HTML, PDF, the built-in guides): no outside
// assets, and the highlight tints defined with literal values so highlights keep their colour.
export const EXPORT_STYLESHEET = `:root {
  --hl-yellow: rgba(255, 221, 87, 0.55);
  --hl-green: rgba(120, 220, 120, 0.45);
  --hl-blue: rgba(120, 180, 255, 0.45);
  --hl-red: rgba(255, 120, 120, 0.45);
  --hl-amber: rgba(255, 176, 59, 0.5);
}
html { background: #ffffff; }
body { margin: 0; color: #1f2328; background: #ffffff; }
.markdown-body {
  box-sizing: border-box;
  max-width: 7.5in;
  margin: 0 auto;
  padding: 24px;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Noto Sans", sans-serif;
  font-size: 16px;
  line-height: 1.6;
  color: #1f2328;
  word-wrap: break-word;
}
.markdown-body h1, .markdown-body h2 { border-bottom: 1px solid #d0d7de; padding-bottom: 0.3em; }
.markdown-body h1, .markdown-body h2, .markdown-body h3, .markdown-body h4, .markdown-body h5, .markdown-body h6 {
  margin: 1.4em 0 0.6em; line-height: 1.25; font-weight: 600;
}
/* The export is laid out in the window, to cut it into page groups, but drawn with this stylesheet
   alone: the window's own rules for these elements (heading size, borders, paddings) must not
   change where its blocks end. */
.markdown-body h1 { font-size: 2em; }
.markdown-body :is(input, button, select, kbd, dl, dt) { all: revert; }
.markdown-body a { color: #0969da; }
.markdown-body img, .markdown-body svg { max-width: 100%; height: auto; }
.markdown-body mark { background: var(--hl-yellow); color: inherit; }
.markdown-body mark[data-color="green"] { background: var(--hl-green); }
.markdown-body mark[data-color="blue"] { background: var(--hl-blue); }
.markdown-body mark[data-color="red"] { background: var(--hl-red); }
.markdown-body mark[data-color="amber"] { background: var(--hl-amber); }
.markdown-body code { font-family: ui-monospace, "DejaVu Sans Mono", Consolas, monospace; font-size: 0.9em; background: #f6f8fa; padding: 0.1em 0.3em; border-radius: 4px; }
.markdown-body pre { background: #f6f8fa; border: 1px solid #d0d7de; border-radius: 6px; padding: 12px 16px; overflow: auto; }
.markdown-body pre code { background: none; padding: 0; }
.markdown-body blockquote { margin: 1em 0; padding: 0 1em; color: #59636e; border-left: 4px solid #d0d7de; }
.markdown-body table { border-collapse: collapse; margin: 1em 0; }
.markdown-body th, .markdown-body td { border: 1px solid #d0d7de; padding: 6px 12px; }
.markdown-body th { background: #f6f8fa; }
.markdown-body li:has(> input[type="checkbox"]) { list-style: none; }
.markdown-body .callout { border: 1px solid #d0d7de; border-left: 4px solid #2563eb; border-radius: 6px; background: #f6f8fa; padding: 8px 14px; margin: 1em 0; }
.markdown-body .callout[data-callout="warning"], .markdown-body .callout[data-callout="question"], .markdown-body .callout[data-callout="todo"] { border-left-color: #b26a00; }
.markdown-body .callout[data-callout="danger"], .markdown-body .callout[data-callout="failure"], .markdown-body .callout[data-callout="bug"] { border-left-color: #c62828; }
.markdown-body .callout[data-callout="success"], .markdown-body .callout[data-callout="tip"] { border-left-color: #2e7d32; }
.markdown-body .callout[data-callout="example"], .markdown-body .callout[data-callout="abstract"] { border-left-color: #7c3aed; }
.markdown-body .callout-title { font-weight: 600; margin-bottom: 4px; }
.markdown-body .mermaid { text-align: center; margin: 1em 0; }
.markdown-body .hljs-keyword, .markdown-body .hljs-selector-tag, .markdown-body .hljs-built_in { color: #cf222e; }
.markdown-body .hljs-string, .markdown-body .hljs-attr { color: #0a3069; }
.markdown-body .hljs-number, .markdown-body .hljs-literal { color: #0550ae; }
.markdown-body .hljs-comment { color: #6e7781; font-style: italic; }
.markdown-body .hljs-title, .markdown-body .hljs-function { color: #8250df; }
@media print { .markdown-body { padding: 0; } }
`;
