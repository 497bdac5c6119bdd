import { describe, expect, it, vi } from 'vitest';
import { PageRenderer, type PageView } from './pageRenderer';
import { MAX_PARALLEL_RENDERS } from './viewerState';

// pdf.js needs a real browser; these tests draw pages with a stand-in.
vi.mock('./pdfjs', () => ({ pdfjs: { RenderingCancelledException: class extends Error {} }, pageItems: () => [], webLink: () => null }));

/** A viewer of `count` pages whose page draws wait until the test settles them. */
function viewer(count: number) {
  const view: PageView = {
    doc: null,
    generation: 1,
    scale: 1,
    rotation: 0,
    currentPage: 1,
    pageText: () => null,
    onPageText: () => undefined,
    onPageSize: () => undefined,
    marks: () => ({ matches: [], active: 0, entries: [] }),
  };
  const started: number[] = [];
  const cancelled: number[] = [];
  const pending = new Map<number, (drawn: boolean) => void>();
  const renderer = new PageRenderer(view, (r, n) => {
    started.push(n);
    const run = r.begin(n, () => cancelled.push(n));
    return new Promise<void>((resolve) =>
      pending.set(n, (drawn) => {
        pending.delete(n);
        const layer = document.createElement('div');
        run.finish(drawn ? { spans: [], links: layer, highlights: layer } : undefined);
        resolve();
      }),
    );
  });
  const hosts = Array.from({ length: count }, (_, i) => {
    const node = document.createElement('div');
    node.dataset.page = String(i + 1);
    renderer.pageHost(node, i + 1);
    return node;
  });
  const near = (...pages: [number, number][]) =>
    renderer.intersected(pages.map(([n, ratio]) => ({ target: hosts[n - 1]!, isIntersecting: ratio >= 0, intersectionRatio: Math.max(ratio, 0) })));
  return { view, renderer, started, cancelled, pending, hosts, near };
}

describe('drawing the pages near the view', () => {
  it('draws a few pages at a time, nearest to the most visible page first, then the rest as draws finish', () => {
    const { view, renderer, started, pending, near } = viewer(10);
    near([3, 0], [4, 0.2], [5, 1], [6, 0.5], [7, 0]);
    expect(view.currentPage).toBe(5);
    expect(started).toEqual([5, 4, 6].slice(0, MAX_PARALLEL_RENDERS));
    expect(renderer.busy).toBe(MAX_PARALLEL_RENDERS);
    pending.get(5)!(true);
    expect(renderer.isDrawn(5)).toBe(true);
    expect(started.length).toBe(MAX_PARALLEL_RENDERS + 1);
    while (pending.size) [...pending.values()][0]!(true);
    expect([...started].sort()).toEqual([3, 4, 5, 6, 7]);
  });

  it('a page that leaves the view stops drawing and is emptied; coming back draws it again', () => {
    const { renderer, started, cancelled, pending, hosts, near } = viewer(3);
    near([1, 1], [2, 0.5]);
    pending.get(1)!(true);
    hosts[0]!.append(document.createElement('canvas'));
    near([1, -1], [2, -1]);
    expect(cancelled).toEqual([2]);
    expect(hosts[0]!.childElementCount).toBe(0);
    expect(renderer.isDrawn(1)).toBe(false);
    pending.get(2)!(true); // a cancelled draw that finishes late is not kept
    expect(renderer.isDrawn(2)).toBe(false);
    near([1, 1]);
    expect(started.filter((n) => n === 1)).toHaveLength(2);
  });

  it('work for a document that was replaced is dropped, and a reset cancels every draw', () => {
    const { view, renderer, cancelled, pending, near } = viewer(3);
    near([1, 1], [2, 1]);
    (view as { generation: number }).generation = 2;
    pending.get(1)!(true);
    expect(renderer.isDrawn(1)).toBe(false);
    renderer.reset();
    expect(cancelled).toEqual([2]);
    expect(renderer.busy).toBe(0);
  });

  it('a zoom draws every drawn page again', () => {
    const { renderer, started, pending, near } = viewer(2);
    near([1, 1], [2, 1]);
    pending.get(1)!(true);
    pending.get(2)!(true);
    renderer.rerenderAll();
    expect(started).toEqual([1, 2, 1, 2]);
  });
});
