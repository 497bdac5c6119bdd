// Mind maps: the model's Mermaid flowchart unwrapped, coloured branch by branch, or turned into an
// indented outline when it cannot be drawn.
import { renderMermaidSvg } from '../../base/markdown/mermaid';

export const REPAIR_MAX_TOKENS = 400;
export const BRANCH_COLOURS = 6;

const FENCE_LINE = /^\s*(`{3,}|~{3,})/;

/** The diagram without the fences a model tends to wrap it in. */
export function stripDiagramFences(text: string): string {
  const lines = text.trim().split('\n');
  const inner = lines.slice(1, -1);
  if (lines.length >= 2 && FENCE_LINE.test(lines[0]!) && FENCE_LINE.test(lines[lines.length - 1]!) && !inner.some((l) => FENCE_LINE.test(l))) {
    return inner.join('\n').trim();
  }
  if (lines.length && FENCE_LINE.test(lines[0]!)) lines.shift();
  if (lines.length && FENCE_LINE.test(lines[lines.length - 1]!)) lines.pop();
  return lines.join('\n').trim();
}

export function repairPrompt(diagram: string, error: string): string {
  return `The following Mermaid diagram failed to render with this error: ${error}\n\n${diagram}\n\nFix only the syntax so it renders correctly. Keep the same content, structure, and diagram type. Output only the corrected diagram, with no code fences and no explanation.`;
}

const EDGE = /^\s*([A-Za-z0-9_]+)(?:\s*\([^)]*\))?\s*-->\s*([A-Za-z0-9_]+)/;
const NODE_LINE = /^\s*([A-Za-z0-9_]+)\s*(\(\(|\(|\[|\{\{)/;

interface Graph {
  root: string | null;
  children: Map<string, string[]>;
  order: string[];
  edges: number;
}

function readGraph(lines: string[]): Graph {
  const children = new Map<string, string[]>();
  const order: string[] = [];
  const seen = (id: string) => {
    if (!children.has(id)) {
      children.set(id, []);
      order.push(id);
    }
  };
  let root: string | null = null;
  let edges = 0;
  for (const line of lines) {
    const e = EDGE.exec(line);
    if (e) {
      const parent = e[1]!;
      const child = e[2]!;
      root ??= parent;
      seen(parent);
      seen(child);
      children.get(parent)!.push(child);
      edges++;
      continue;
    }
    const n = NODE_LINE.exec(line);
    const id = n?.[1];
    if (id && !/^(flowchart|graph)$/i.test(id)) {
      root ??= id;
      seen(id);
    }
  }
  return { root, children, order, edges };
}

export const MINDMAP_CLASSES = [
  'classDef mmRoot fill:#EBDDF7,stroke:#B794D4,color:#1F2937,stroke-width:1.5px',
  ...[
    ['#FDE2E4', '#E8A2AD'],
    ['#FFE8D6', '#F1BB87'],
    ['#FBF2C0', '#E0C879'],
    ['#DFF2E1', '#96CDA8'],
    ['#DDEBF8', '#92BEE3'],
    ['#EADDF5', '#BFA0DC'],
  ].map(([fill, stroke], i) => `classDef mmB${i} fill:${fill},stroke:${stroke},color:#1F2937`),
];
export const MINDMAP_LINK_STYLE = 'linkStyle default stroke:#B8A7C9,stroke-width:1.5px';

/** Gives each branch of the root its own colour, carried down to every node below it. */
export function styleMindmap(diagram: string): string {
  const lines = diagram.split('\n');
  const graph = readGraph(lines);
  if (!graph.root || graph.edges === 0) return diagram;
  const root = graph.root;
  const branchOf = new Map<string, number>();
  (graph.children.get(root) ?? []).forEach((top, index) => {
    const n = index % BRANCH_COLOURS;
    const queue = [top];
    const visited = new Set<string>([root]);
    while (queue.length) {
      const id = queue.shift()!;
      if (visited.has(id)) continue;
      visited.add(id);
      branchOf.set(id, n);
      queue.push(...(graph.children.get(id) ?? []));
    }
  });
  while (lines.length && lines[lines.length - 1]!.trim() === '') lines.pop();
  const used = [...new Set(branchOf.values())].sort((a, b) => a - b);
  const classLines = used.map((n) => `class ${graph.order.filter((id) => branchOf.get(id) === n).join(',')} mmB${n}`);
  return [...lines, '', ...MINDMAP_CLASSES, `class ${root} mmRoot`, ...classLines, MINDMAP_LINK_STYLE].join('\n');
}

const LABEL = /^\s*([A-Za-z0-9_]+)\s*(?:\(\(([^)]*)\)\)|\(([^)]*)\)|\[([^\]]*)\]|\{\{([^}]*)\}\})/;

/** A flowchart as nested "- label" lines, depth-first from its root. */
function flowchartOutline(lines: string[]): string {
  const graph = readGraph(lines);
  const labels = new Map<string, string>();
  for (const line of lines) {
    // Both ends of an edge line can carry a label.
    for (const part of line.split('-->')) {
      const m = LABEL.exec(part);
      const id = m?.[1];
      if (!m || !id || /^(flowchart|graph)$/i.test(id)) continue;
      const label = (m[2] ?? m[3] ?? m[4] ?? m[5] ?? '').trim();
      if (label && !labels.has(id)) labels.set(id, label);
    }
  }
  if (!graph.root) return '';
  const out: string[] = [];
  const done = new Set<string>();
  const walk = (id: string, depth: number) => {
    if (done.has(id)) return;
    done.add(id);
    out.push(`${'  '.repeat(depth)}- ${labels.get(id) ?? id}`);
    for (const child of graph.children.get(id) ?? []) walk(child, depth + 1);
  };
  walk(graph.root, 0);
  return out.join('\n');
}

function unwrapLabel(text: string): string {
  const t = text.trim();
  const m = /^(?:[A-Za-z0-9_]*)\s*(?:\(\((.*)\)\)|\((.*)\)|\[(.*)\])$/.exec(t);
  return (m ? (m[1] ?? m[2] ?? m[3] ?? '') : t).trim();
}

/** An indentation diagram (a keyword line, the root, then nodes nested by indentation). */
function indentedOutline(lines: string[]): string {
  const body = lines.slice(1).filter((l) => l.trim() !== '');
  if (!body.length) return '';
  const out = [`- ${unwrapLabel(body[0]!)}`];
  const stack: number[] = [];
  const indent = (l: string) => l.length - l.trimStart().length;
  for (const line of body.slice(1)) {
    const width = indent(line);
    while (stack.length && stack[stack.length - 1]! >= width) stack.pop();
    stack.push(width);
    out.push(`${'  '.repeat(stack.length)}- ${unwrapLabel(line)}`);
  }
  return out.join('\n');
}

export function mindmapOutline(diagram: string): string {
  const lines = diagram.split('\n');
  const first = lines.find((l) => l.trim() !== '')?.trim() ?? '';
  return /^(flowchart|graph)\b/i.test(first) ? flowchartOutline(lines) : indentedOutline(lines.slice(lines.findIndex((l) => l.trim() !== '')));
}

/** Draws the diagram off-screen; rejects with Mermaid's message when it cannot be drawn. */
export async function validateWithMermaid(diagram: string): Promise<void> {
  if (typeof document === 'undefined') throw new Error('no-dom: mermaid validation requires a DOM environment');
  await renderMermaidSvg(diagram, 'mindmap-check');
}
