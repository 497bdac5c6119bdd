// Off-screen rendering of a note for export: code highlighted in place, diagrams as SVG, charts
// as images and local images inlined, so the result stands alone outside the application.
import { toBase64 } from '../../base/bridge/base64';
import { escapeHtml, splitFrontMatter } from '../../base/markdown';
import { renderMarkdownHighlighted } from '../../base/markdown/render';
import { renderMermaidSvg } from '../../base/markdown/mermaid';
import { createEmbedMounter, type EmbedMounter } from '../../base/markdown/mountEmbeds';
import { localImagePath } from '../reader/localImages';
import { assetUrl } from '../../base/bridge';
import ChartEmbed from '../charts/ChartEmbed.svelte';
import type { AnyEmbed } from '../reader/view';
import { timing } from '../../state/frame/timings';

/** Charts are polled this often until drawn, for at most CHART_WAIT_MS. */
export const CHART_POLL_MS = 60;
export const CHART_WAIT_MS = 8000;
export const EXPORT_WIDTH = '7.5in';

export interface PreparedDocument {
  body: HTMLElement;
  /** The sources of images that could not be put into the export (missing, unreadable, not images). */
  missingImages: string[];
  dispose(): void;
}

export function exportHtmlDocument(html: string, title: string, stylesheet: string): string {
  return (
    '<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n' +
    '<meta name="viewport" content="width=device-width, initial-scale=1">\n' +
    `<title>${escapeHtml(title)}</title>\n<style>\n${stylesheet}\n</style>\n</head>\n<body>\n` +
    `<main class="markdown-body">\n${html}\n</main>\n</body>\n</html>\n`
  );
}

/**
 * The URL to fetch an image from, or null to leave it as it is. Only files the note points at
 * are read, through the asset door that keeps them inside the user's folders.
 */
export function exportImageUrl(src: string, notePath: string | null): string | null {
  if (src === '' || /^(data|blob):/i.test(src)) return null;
  if (/^(https?|asset):/i.test(src)) return src;
  if (!notePath) return null;
  const path = localImagePath(src, notePath);
  return path === null ? null : assetUrl(path);
}

/** Fetches an image and gives it as a data URL, or null when it is not an image at all. */
export async function imageDataUrl(url: string, fetcher: typeof fetch = fetch): Promise<string | null> {
  const response = await fetcher(url);
  if (!response.ok) return null;
  // A link dressed as an image (a note, a key file, a page) must not end up inside the export.
  const type = (response.headers.get('content-type') ?? '').split(';', 1)[0]?.trim().toLowerCase() ?? '';
  if (!type.startsWith('image/')) return null;
  const bytes = new Uint8Array(await response.arrayBuffer());
  return `data:${type};base64,${toBase64(bytes)}`;
}

/** Puts every image into the document as data; answers the sources that could not be. */
async function inlineImages(root: HTMLElement, notePath: string | null): Promise<string[]> {
  const images = Array.from(root.querySelectorAll('img'));
  const missing: string[] = [];
  await Promise.all(
    images.map(async (img) => {
      const src = img.getAttribute('src') ?? '';
      if (src === '' || /^(data|blob):/i.test(src)) return;
      const url = exportImageUrl(src, notePath);
      let data: string | null = null;
      try {
        data = url === null ? null : await imageDataUrl(url);
      } catch {
        data = null;
      }
      if (data !== null) img.setAttribute('src', data);
      else missing.push(src);
    }),
  );
  await Promise.all(images.map((img) => img.decode?.().catch(() => undefined)));
  return missing;
}

/** What an export says when it left images out. */
export function missingImagesMessage(missing: readonly string[]): string | null {
  if (missing.length === 0) return null;
  const shown = missing.slice(0, MISSING_IMAGES_LISTED).map((s) => `• ${s}`);
  if (missing.length > MISSING_IMAGES_LISTED) shown.push(`• and ${missing.length - MISSING_IMAGES_LISTED} more`);
  const count = missing.length === 1 ? 'One image' : `${missing.length} images`;
  return `${count} could not be included, because the file is missing, unreadable or not an image:\n\n${shown.join('\n')}`;
}
const MISSING_IMAGES_LISTED = 5;

async function drawMermaid(root: HTMLElement): Promise<void> {
  for (const div of Array.from(root.querySelectorAll<HTMLElement>('div.mermaid'))) {
    const source = div.textContent ?? '';
    if (source.trim() === '') continue;
    try {
      const svg = await renderMermaidSvg(source, 'export-mermaid');
      div.innerHTML = svg;
    } catch {
      // The diagram's text stays.
    }
  }
}

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function drawCharts(root: HTMLElement): Promise<EmbedMounter | null> {
  const blocks = Array.from(root.querySelectorAll<HTMLElement>('pre > code[data-lang="chart"]'));
  if (blocks.length === 0) return null;
  for (const code of blocks) {
    const holder = document.createElement('div');
    holder.className = 'vellumly-chart-embed';
    holder.setAttribute('data-body', encodeURIComponent(code.textContent ?? ''));
    code.parentElement?.replaceWith(holder);
  }
  const mounter = createEmbedMounter(ChartEmbed as unknown as AnyEmbed, '.vellumly-chart-embed', null, { hostPath: null });
  mounter.sync(root);
  const holders = Array.from(root.querySelectorAll<HTMLElement>('.vellumly-chart-embed'));
  const done = () => holders.every((h) => h.querySelector('canvas, .chart-error') || h.textContent?.startsWith('Too many'));
  const poll = timing('exportChartPollMs', CHART_POLL_MS);
  const deadline = Date.now() + timing('exportChartWaitMs', CHART_WAIT_MS);
  while (!done() && Date.now() < deadline) await wait(poll);
  // Let the chart library finish its first frame before it is copied.
  await wait(poll);
  for (const canvas of Array.from(root.querySelectorAll('canvas'))) {
    try {
      const img = document.createElement('img');
      const rect = canvas.getBoundingClientRect();
      img.src = canvas.toDataURL('image/png');
      img.width = Math.round(rect.width);
      img.height = Math.round(rect.height);
      img.alt = 'Chart';
      canvas.replaceWith(img);
    } catch {
      // A canvas that cannot be read stays a canvas (and is empty in the file).
    }
  }
  return mounter;
}

const COLOUR_PROPERTIES = [
  'color',
  'background-color',
  'border-top-color',
  'border-right-color',
  'border-bottom-color',
  'border-left-color',
  'text-decoration-color',
  'outline-color',
  'column-rule-color',
];
const MODERN_COLOUR = /\b(color|oklch|oklab|lab|lch|color-mix)\(/i;

function colourConverter(): (value: string, property: string) => string {
  const cache = new Map<string, string | null>();
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  return (value, property) => {
    if (!cache.has(value)) {
      let out: string | null = null;
      if (ctx) {
        ctx.clearRect(0, 0, 1, 1);
        ctx.fillStyle = '#000000';
        ctx.fillStyle = value;
        // The canvas keeps its previous fill when it does not understand the value.
        const understood = ctx.fillStyle !== '#000000' || /^(#000|#000000|black)$/i.test(value);
        if (understood) {
          ctx.fillRect(0, 0, 1, 1);
          const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
          out = `rgba(${r}, ${g}, ${b}, ${((a ?? 255) / 255).toFixed(3)})`;
        }
      }
      cache.set(value, out);
    }
    return cache.get(value) ?? (property === 'color' ? '#1f2328' : 'transparent');
  };
}

/** Rewrites colours that the PDF writer cannot parse into plain rgba() values. */
function flattenColours(root: HTMLElement): void {
  const convert = colourConverter();
  for (const el of [root, ...Array.from(root.querySelectorAll<HTMLElement>('*'))]) {
    const style = getComputedStyle(el);
    for (const property of COLOUR_PROPERTIES) {
      const value = style.getPropertyValue(property);
      if (MODERN_COLOUR.test(value)) el.style.setProperty(property, convert(value, property), 'important');
    }
  }
}

export async function prepareExportDocument(text: string, notePath: string | null, stylesheet: string): Promise<PreparedDocument> {
  const html = await renderMarkdownHighlighted(splitFrontMatter(text).body);
  const container = document.createElement('div');
  Object.assign(container.style, { position: 'fixed', left: '-10000px', top: '0', width: EXPORT_WIDTH });
  container.setAttribute('aria-hidden', 'true');
  const page = document.createElement('div');
  page.style.width = EXPORT_WIDTH;
  const style = document.createElement('style');
  style.textContent = stylesheet;
  const body = document.createElement('div');
  body.className = 'markdown-body';
  body.innerHTML = html;
  page.append(style, body);
  container.append(page);
  document.body.append(container);
  let charts: EmbedMounter | null = null;
  const dispose = () => {
    charts?.destroy();
    container.remove();
  };
  try {
    await drawMermaid(body);
    const missingImages = await inlineImages(body, notePath);
    charts = await drawCharts(body);
    flattenColours(container);
    return { body, missingImages, dispose };
  } catch (e) {
    dispose();
    throw e;
  }
}
