import { describe, expect, it } from 'vitest';
import { fenceKind, fenceWord, readingFenceHtml } from './fences';

describe('fenceKind', () => {
  it.each([
    ['mermaid', 'mermaid'],
    ['  mermaid extra words', 'mermaid'],
    ['vellumly-view', 'view'],
    ['vellumly-tasks\t{x}', 'tasks'],
    ['chart', 'chart'],
    ['vellumly-action', 'code'],
    ['Mermaid', 'code'],
    ['python', 'code'],
    ['', 'code'],
  ])('%j is %s', (info, kind) => {
    expect(fenceKind(info)).toBe(kind);
  });
});

describe('readingFenceHtml', () => {
  it.each([
    ['mermaid', 'graph TD\nA-->B & <C>', '<div class="mermaid">graph TD\nA--&gt;B &amp; &lt;C&gt;</div>'],
    ['vellumly-view', 'q: "a b"\n', '<div class="vellumly-view-embed" data-body="q%3A%20%22a%20b%22%0A"></div>'],
    ['vellumly-tasks', "it's", '<div class="vellumly-tasks-embed" data-body="it&#39;s"></div>'],
    ['chart', '{}', '<div class="vellumly-chart-embed" data-body="%7B%7D"></div>'],
    ['ts x', 'a<b', '<pre><code class="hljs language-ts" data-lang="ts">a&lt;b</code></pre>'],
    ['', 'x', '<pre><code class="hljs" data-lang="">x</code></pre>'],
    ['vellumly-action', '{}', '<pre><code class="hljs language-vellumly-action" data-lang="vellumly-action">{}</code></pre>'],
    // a hostile language word cannot leave its attribute
    ['"><img', '', '<pre><code class="hljs language-&quot;&gt;&lt;img" data-lang="&quot;&gt;&lt;img"></code></pre>'],
  ])('%j', (info, text, html) => {
    expect(readingFenceHtml(info, text)).toBe(html);
  });

  it('embed bodies decode back to the block text', () => {
    const text = 'a: "ü %"\n{x}';
    const html = readingFenceHtml('chart', text);
    const holder = document.createElement('div');
    holder.innerHTML = html;
    expect(decodeURIComponent(holder.firstElementChild?.getAttribute('data-body') ?? '')).toBe(text);
    expect(fenceWord(' a b')).toBe('a');
  });
});
