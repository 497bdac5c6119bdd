// Every diagram goes through here: Mermaid keeps one global configuration, so two renders that
// overlap could draw with each other's settings. Renders therefore run one at a time, and each
// sets its configuration again, always at the strict security level (no scripts, no clicks that
// run code, labels sanitised).
import type { MermaidConfig } from 'mermaid';
import { mermaidThemeFromCss } from './mermaidTheme';

type MermaidApi = (typeof import('mermaid'))['default'];

let loading: Promise<MermaidApi> | null = null;
let queue: Promise<unknown> = Promise.resolve();

function loadMermaid(): Promise<MermaidApi> {
  loading ??= import('mermaid').then((m) => m.default);
  return loading;
}

/** The configuration every render uses; callers choose only the look. */
export function strictConfig(look: Partial<MermaidConfig>): MermaidConfig {
  return { ...look, startOnLoad: false, securityLevel: 'strict' };
}

function serial<T>(task: (mermaid: MermaidApi) => Promise<T>): Promise<T> {
  const run = queue.then(() => loadMermaid()).then(task);
  queue = run.catch(() => undefined);
  return run;
}

/** Draws the ".mermaid" elements inside root in the app's theme; failures keep the source text. */
export function drawDiagrams(root: ParentNode): Promise<void> {
  return serial(async (mermaid) => {
    const nodes = Array.from(root.querySelectorAll<HTMLElement>('.mermaid:not([data-processed])'));
    if (nodes.length === 0) return;
    mermaid.initialize(strictConfig({ ...mermaidThemeFromCss(), flowchart: { curve: 'basis' } }));
    for (const node of nodes) {
      // One node at a time, so a broken diagram leaves the others drawn.
      const source = node.getAttribute(SOURCE_ATTRIBUTE) ?? node.textContent ?? '';
      node.setAttribute(SOURCE_ATTRIBUTE, source);
      try {
        await mermaid.run({ nodes: [node] });
      } catch (e) {
        console.error('Mermaid render error:', e);
        node.textContent = source;
      }
    }
  });
}

// Where a drawn diagram keeps its source, so it can be drawn again in another theme.
const SOURCE_ATTRIBUTE = 'data-mermaid-source';

/** Draws root's diagrams again in the app's current theme. */
export function redrawDiagrams(root: ParentNode): Promise<void> {
  for (const node of Array.from(root.querySelectorAll<HTMLElement>(`.mermaid[data-processed][${SOURCE_ATTRIBUTE}]`))) {
    node.removeAttribute('data-processed');
    node.textContent = node.getAttribute(SOURCE_ATTRIBUTE) ?? '';
  }
  return drawDiagrams(root);
}

/** Calls `changed` when the app's theme changes: a theme picked in Settings, or the system's. */
export function onThemeChange(changed: () => void): () => void {
  const observer = new MutationObserver(changed);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-mode', 'data-theme'] });
  const system = window.matchMedia?.('(prefers-color-scheme: dark)');
  system?.addEventListener?.('change', changed);
  return () => {
    observer.disconnect();
    system?.removeEventListener?.('change', changed);
  };
}

let exportCounter = 0;

/** One diagram as SVG text in Mermaid's default theme; ids are the prefix, "-" and a number. */
export function renderMermaidSvg(source: string, idPrefix: string): Promise<string> {
  return serial(async (mermaid) => {
    mermaid.initialize(strictConfig({ theme: 'default' }));
    exportCounter += 1;
    const { svg } = await mermaid.render(`${idPrefix}-${exportCounter}`, source);
    return svg;
  });
}
