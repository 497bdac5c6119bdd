// Mermaid and chart previews for the visual editor, drawn through the app's shared renderers so
// every diagram uses the same strict settings and theme.
import { mount, unmount } from 'svelte';
import ChartEmbed from '../charts/ChartEmbed.svelte';
import { drawDiagrams } from '../../base/markdown/mermaid';
import { errorText } from '../../base/bridge';
import {
  chartWidgetKey,
  fenceWidgets,
  MERMAID_ERROR_PREFIX,
  mermaidWidgetKey,
  RENDER_ERROR_TEXT,
  type FenceBlock,
  type WidgetBody,
} from './widgets';

export interface DiagramResult {
  svg?: string;
  error?: string;
}

// Drawn diagrams by source; emptied when the theme changes.
const svgCache = new Map<string, string>();

export function forgetDiagram(source: string): void {
  svgCache.delete(source);
}

export function clearDiagramCache(): void {
  svgCache.clear();
}

async function parseError(source: string): Promise<string> {
  try {
    const mermaid = (await import('mermaid')).default;
    await mermaid.parse(source);
    return RENDER_ERROR_TEXT;
  } catch (e) {
    return errorText(e) || RENDER_ERROR_TEXT;
  }
}

export async function renderDiagram(source: string): Promise<DiagramResult> {
  const cached = svgCache.get(source);
  if (cached !== undefined) return { svg: cached };
  const holder = document.createElement('div');
  holder.className = 'mermaid';
  holder.textContent = source;
  // Mermaid measures its labels, so the diagram is drawn in the page, out of sight.
  const stage = document.createElement('div');
  stage.setAttribute('aria-hidden', 'true');
  stage.style.cssText = 'position:fixed;left:-10000px;top:0;width:1200px;visibility:hidden;';
  stage.append(holder);
  document.body.append(stage);
  try {
    await drawDiagrams(stage);
  } finally {
    stage.remove();
  }
  const svg = holder.querySelector('svg');
  if (!svg) return { error: await parseError(source) };
  // The diagram's styles are scoped by its element id; a fresh id of our own keeps two copies of
  // one diagram (or a designer preview) from sharing or removing each other's.
  const text = svg.id ? holder.innerHTML.split(svg.id).join(widgetId()) : holder.innerHTML;
  svgCache.set(source, text);
  return { svg: text };
}

export function widgetId(random: () => number = Math.random): string {
  let id = 'mve-';
  for (let i = 0; i < 7; i++) id += Math.floor(random() * 36).toString(36);
  return id;
}

function mermaidBody(result: DiagramResult): WidgetBody {
  const dom = document.createElement('div');
  if (result.svg !== undefined) {
    dom.className = 'mermaid-widget';
    // Mermaid's own output at the strict security level (labels sanitised, no scripts).
    dom.innerHTML = result.svg;
  } else {
    dom.className = 'mermaid-error';
    dom.textContent = MERMAID_ERROR_PREFIX + (result.error ?? RENDER_ERROR_TEXT);
  }
  dom.contentEditable = 'false';
  return { dom };
}

function chartBody(block: FenceBlock): WidgetBody {
  const dom = document.createElement('div');
  dom.className = 'chart-widget';
  dom.contentEditable = 'false';
  const embed = mount(ChartEmbed, { target: dom, props: { body: block.source } });
  return { dom, destroy: () => void unmount(embed) };
}

export function mermaidDecorations(onOpen: (pos: number) => void) {
  return fenceWidgets('mermaidDecorations', {
    language: 'mermaid',
    hiddenClass: 'mermaid-hidden-code',
    key: mermaidWidgetKey,
    prepare: async (blocks) => {
      const out: DiagramResult[] = [];
      // One at a time: the shared renderer serialises them anyway, and the cache fills in order.
      for (const block of blocks) out.push(await renderDiagram(block.source));
      return out;
    },
    draw: (_block, prepared) => mermaidBody(prepared as DiagramResult),
    onOpen,
  });
}

export function chartDecorations(onOpen: (pos: number) => void) {
  return fenceWidgets('chartDecorations', {
    language: 'chart',
    hiddenClass: 'chart-hidden-code',
    key: chartWidgetKey,
    prepare: async (blocks) => blocks.map(() => null),
    draw: (block) => chartBody(block),
    onOpen,
  });
}
