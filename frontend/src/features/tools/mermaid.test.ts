import { describe, expect, it } from 'vitest';
import {
  applyMermaidOptions,
  DEFAULT_MERMAID_OPTIONS,
  MERMAID_TEMPLATES,
  mermaidRenderId,
  stripInitDirective,
  zoomAround,
  zoomBy,
  type MermaidOptions,
} from './mermaid';

const flow = 'graph TD\n  A-->B';
const opts = (o: Partial<MermaidOptions>): MermaidOptions => ({ ...DEFAULT_MERMAID_OPTIONS, ...o });

describe('the Mermaid designer writes one init directive', () => {
  it.each([
    ['no directive for the defaults', flow, opts({}), flow],
    ['theme and size in one directive', flow, opts({ theme: 'dark', size: '20px' }), `%%{init: {"theme":"dark","themeVariables":{"fontSize":"20px"}}}%%\n${flow}`],
    [
      'replaces an earlier directive rather than adding a second',
      `%%{init: {"theme":"dark"}}%%\n${flow}`,
      opts({ theme: 'dark', size: '20px' }),
      `%%{init: {"theme":"dark","themeVariables":{"fontSize":"20px"}}}%%\n${flow}`,
    ],
    [
      'removes a directive spread over lines, in any case, when options are back at default',
      `%%{INIT:\n  {"theme": "forest",\n   "themeVariables": {"fontSize": "12px"}}\n}%%\r\n${flow}`,
      opts({}),
      flow,
    ],
    ['hand-drawn look', flow, opts({ style: 'handDrawn' }), `%%{init: {"look":"handDrawn"}}%%\n${flow}`],
    [
      'rounded and padded style',
      flow,
      opts({ style: 'padded' }),
      `%%{init: {"themeCSS":".node rect, .node polygon, .cluster rect, .label-container { rx: 10px; ry: 10px; stroke-width: 3px; }","flowchart":{"padding":30,"nodeSpacing":80,"rankSpacing":80}}}%%\n${flow}`,
    ],
  ])('%s', (_name, source, options, expected) => {
    expect(applyMermaidOptions(source, options)).toBe(expected);
  });

  it('leaves a directive that is not at the start alone', () => {
    const text = `graph TD\n%%{init: {"theme":"dark"}}%%\nA-->B`;
    expect(stripInitDirective(text)).toBe(text);
  });

  it('applying the same options twice changes nothing', () => {
    const once = applyMermaidOptions(flow, opts({ theme: 'forest', size: '24px', style: 'rounded' }));
    expect(applyMermaidOptions(once, opts({ theme: 'forest', size: '24px', style: 'rounded' }))).toBe(once);
  });
});

describe('the Mermaid templates', () => {
  it('offers the 19 diagram kinds in order, each starting with its kind', () => {
    const firstWords = MERMAID_TEMPLATES.map((t) => `${t.name}: ${(t.code.split('\n')[0] ?? '').split(' ')[0]}`);
    expect(firstWords).toEqual([
      'Flowchart: graph',
      'Sequence Diagram: sequenceDiagram',
      'Gantt Chart: gantt',
      'Class Diagram: classDiagram',
      'State Diagram: stateDiagram-v2',
      'Pie Chart: pie',
      'ER Diagram: erDiagram',
      'User Journey: journey',
      'Gitgraph: gitgraph',
      'Mindmap: mindmap',
      'Timeline: timeline',
      'Quadrant Chart: quadrantChart',
      'XY Chart: xychart-beta',
      'Block Diagram: block-beta',
      'C4 Diagram: C4Context',
      'Requirement Diagram: requirementDiagram',
      'Sankey Diagram: sankey-beta',
      'Packet Diagram: packet-beta',
      'Kanban: kanban',
    ]);
    expect(MERMAID_TEMPLATES[0]?.code.split('\n')[0]).toBe('graph TD');
    expect(MERMAID_TEMPLATES[5]?.code.startsWith('pie title')).toBe(true);
  });
});

describe('preview navigation', () => {
  it('wheel zoom keeps the point under the pointer still and stays in bounds', () => {
    const v = zoomAround({ zoom: 1, panX: 0, panY: 0 }, -1, 100, 50);
    expect(v.zoom).toBeCloseTo(1.1);
    // The point 100,50 from the centre maps to itself: (p - pan) * zoom' + pan' ... stays put.
    expect(v.panX).toBeCloseTo(100 - 100 * 1.1);
    expect(v.panY).toBeCloseTo(50 - 50 * 1.1);
    let z = { zoom: 1, panX: 0, panY: 0 };
    for (let i = 0; i < 100; i++) z = zoomAround(z, 1, 0, 0);
    expect(z.zoom).toBe(0.2);
    for (let i = 0; i < 100; i++) z = zoomBy(z, 0.2);
    expect(z.zoom).toBe(5);
  });

  it('zoom buttons scale the pan with the zoom', () => {
    expect(zoomBy({ zoom: 1, panX: 10, panY: -20 }, 0.2)).toEqual({ zoom: 1.2, panX: 12, panY: -24 });
  });

  it('render ids carry the time and a number below 1000', () => {
    expect(mermaidRenderId(1700000000000, 0.9999)).toBe('mermaid-svg-1700000000000-999');
  });
});
