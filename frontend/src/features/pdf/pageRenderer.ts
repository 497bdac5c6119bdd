// Drawing a document's pages: only the pages near the view are drawn (a few at a time, nearest to
// the current page first), each as a canvas with pdf.js's text layer, our web links and the
// highlight boxes on top; a page that scrolls far away is emptied again.
import { shell } from '../../base/bridge/clients';
import type { AnnotationEntry } from './annotations';
import { findOccurrence, mergeLineBoxes, rotateRect, type Box, type FindMatch, type PageText } from './pageText';
import { pageItems, pdfjs, webLink, type PdfDocument, type PdfPage } from './pdfjs';
import { GO_TO_CHECK_MS, GO_TO_CHECKS, MAX_PARALLEL_RENDERS, mostVisiblePage, outputScale, RENDER_MARGIN_PX, RENDER_THRESHOLDS } from './viewerState';

/** What the renderer reads from (and tells) the viewer that owns it. */
export interface PageView {
  readonly doc: PdfDocument | null;
  /** Bumped for every document opened; work for an older one stops. */
  readonly generation: number;
  readonly scale: number;
  readonly rotation: number;
  currentPage: number;
  pageText(n: number): PageText | null;
  /** A page's text items, read while drawing it. */
  onPageText(n: number, items: string[]): void;
  /** A page whose size differs from the first page's. */
  onPageSize(n: number, page: PdfPage): void;
  /** The find matches (the active one marked) and the highlights to draw. */
  marks(): { matches: readonly FindMatch[]; active: number; entries: readonly AnnotationEntry[] };
}

interface DrawnPage {
  spans: HTMLElement[];
  links: HTMLElement;
  highlights: HTMLElement;
}

export class PageRenderer {
  private readonly hosts = new Map<number, HTMLDivElement>();
  private readonly ratios = new Map<number, number>();
  private readonly wanted = new Set<number>();
  private readonly rendering = new Map<number, { cancel: () => void }>();
  private readonly drawn = new Map<number, DrawnPage>();
  private observer: IntersectionObserver | null = null;

  constructor(
    private readonly view: PageView,
    /** Draws one page; tests hand in a stand-in for pdf.js. */
    private readonly draw: (renderer: PageRenderer, n: number) => Promise<void> = (r, n) => r.renderPage(n),
  ) {}

  /** The Svelte action for a page's box. */
  readonly pageHost = (node: HTMLDivElement, n: number) => {
    this.hosts.set(n, node);
    this.observer?.observe(node);
    return {
      destroy: () => {
        this.observer?.unobserve(node);
        if (this.hosts.get(n) === node) this.hosts.delete(n);
      },
    };
  };

  host(n: number): HTMLDivElement | undefined {
    return this.hosts.get(n);
  }
  spans(n: number): HTMLElement[] {
    return this.drawn.get(n)?.spans ?? [];
  }
  highlightBoxes(n: number, entryId?: string): HTMLElement[] {
    const layer = this.drawn.get(n)?.highlights;
    if (!layer) return [];
    return [...layer.querySelectorAll<HTMLElement>(entryId === undefined ? '.hl-box' : `[data-entry="${CSS.escape(entryId)}"]`)];
  }
  isDrawn(n: number): boolean {
    return this.drawn.has(n);
  }
  /** Pages being drawn right now. */
  get busy(): number {
    return this.rendering.size;
  }

  /** Watches the page boxes inside the scrolling pane. */
  observe(scroller: HTMLElement | undefined): void {
    this.observer?.disconnect();
    if (typeof IntersectionObserver === 'undefined' || !scroller) return;
    this.observer = new IntersectionObserver((list) => this.intersected(list), { root: scroller, rootMargin: `${RENDER_MARGIN_PX}px`, threshold: RENDER_THRESHOLDS });
    for (const node of this.hosts.values()) this.observer.observe(node);
  }

  /** The observer's report, also called by tests: which pages are near the view and how much shows. */
  intersected(list: readonly Pick<IntersectionObserverEntry, 'target' | 'isIntersecting' | 'intersectionRatio'>[]): void {
    for (const e of list) {
      const n = Number((e.target as HTMLElement).dataset.page);
      if (e.isIntersecting) {
        this.wanted.add(n);
        this.ratios.set(n, e.intersectionRatio);
      } else {
        this.wanted.delete(n);
        this.ratios.delete(n);
        this.clear(n);
      }
    }
    this.view.currentPage = mostVisiblePage(this.ratios, this.view.currentPage);
    this.pump();
  }

  /** Forgets every page (another document, or the viewer goes). */
  reset(): void {
    for (const r of this.rendering.values()) r.cancel();
    this.rendering.clear();
    this.drawn.clear();
    this.wanted.clear();
    this.ratios.clear();
    this.observer?.disconnect();
    this.observer = null;
  }

  clear(n: number): void {
    this.rendering.get(n)?.cancel();
    this.rendering.delete(n);
    this.drawn.delete(n);
    this.hosts.get(n)?.replaceChildren();
  }

  pump(): void {
    const current = this.view.currentPage;
    for (const n of [...this.wanted].sort((a, b) => Math.abs(a - current) - Math.abs(b - current))) {
      if (this.rendering.size >= MAX_PARALLEL_RENDERS) return;
      if (this.drawn.has(n) || this.rendering.has(n)) continue;
      void this.draw(this, n);
    }
  }

  /** Draws every page near the view again (after a zoom or a rotation). */
  rerenderAll(): void {
    for (const n of [...this.drawn.keys(), ...this.rendering.keys()]) this.clear(n);
    this.pump();
  }

  /** Marks page n as being drawn; the answer says whether the work is still wanted. */
  begin(n: number, cancel: () => void): { live: () => boolean; finish: (page?: DrawnPage) => void } {
    const gen = this.view.generation;
    let cancelled = false;
    this.rendering.set(n, {
      cancel: () => {
        cancelled = true;
        cancel();
      },
    });
    const live = () => !cancelled && gen === this.view.generation;
    return {
      live,
      finish: (page) => {
        if (page && live()) {
          this.drawn.set(n, page);
          this.drawPage(n);
        }
        if (!cancelled) this.rendering.delete(n);
        if (gen === this.view.generation) this.pump();
      },
    };
  }

  async renderPage(n: number): Promise<void> {
    const d = this.view.doc;
    const host = this.hosts.get(n);
    if (!d || !host) return;
    let task: ReturnType<PdfPage['render']> | null = null;
    let textLayer: InstanceType<typeof pdfjs.TextLayer> | null = null;
    const run = this.begin(n, () => {
      task?.cancel();
      textLayer?.cancel();
    });
    let result: DrawnPage | undefined;
    try {
      const page = await d.getPage(n);
      if (!run.live()) return;
      this.view.onPageSize(n, page);
      const viewport = page.getViewport({ scale: this.view.scale, rotation: (page.rotate + this.view.rotation) % 360 });
      const ratio = outputScale(window.devicePixelRatio, viewport.width, viewport.height);
      const canvas = document.createElement('canvas');
      canvas.className = 'pdf-canvas';
      canvas.width = Math.floor(viewport.width * ratio);
      canvas.height = Math.floor(viewport.height * ratio);
      canvas.style.width = `${viewport.width}px`;
      canvas.style.height = `${viewport.height}px`;
      task = page.render({
        canvas,
        viewport,
        transform: ratio !== 1 ? [ratio, 0, 0, ratio, 0, 0] : undefined,
        annotationMode: pdfjs.AnnotationMode.ENABLE,
      });
      await task.promise;
      if (!run.live()) return;
      const textDiv = document.createElement('div');
      textDiv.className = 'textLayer';
      host.style.setProperty('--total-scale-factor', String(viewport.scale));
      const content = await page.getTextContent();
      if (!run.live()) return;
      textLayer = new pdfjs.TextLayer({ textContentSource: content, container: textDiv, viewport });
      await textLayer.render();
      if (!run.live()) return;
      const links = linkLayer(await page.getAnnotations({ intent: 'display' }), viewport);
      if (!run.live()) return;
      const highlights = document.createElement('div');
      highlights.className = 'hl-layer';
      host.replaceChildren(canvas, highlights, textDiv, links);
      // The text layer's items are the page's text; the background reader may not have got there yet.
      this.view.onPageText(n, pageItems(content));
      result = { spans: textLayer.textDivs as HTMLElement[], links, highlights };
    } catch (e) {
      if (!(e instanceof pdfjs.RenderingCancelledException) && run.live()) console.error(`Rendering page ${n} failed:`, e);
    } finally {
      run.finish(result);
    }
  }

  /** The boxes (relative to the page) that the characters start..end of the page text cover. */
  private rangeBoxes(n: number, start: number, end: number): Box[] {
    const page = this.drawn.get(n);
    const text = this.view.pageText(n);
    const host = this.hosts.get(n);
    if (!page || !text || !host || end <= start) return [];
    const from = text.map[start];
    const to = text.map[end - 1];
    if (!from || !to) return [];
    const a = page.spans[from.item]?.firstChild;
    const b = page.spans[to.item]?.firstChild;
    if (!a || !b) return [];
    const range = document.createRange();
    range.setStart(a, Math.min(from.offset, a.textContent?.length ?? 0));
    range.setEnd(b, Math.min(to.offset + 1, b.textContent?.length ?? 0));
    const origin = host.getBoundingClientRect();
    return mergeLineBoxes(
      [...range.getClientRects()].map((r) => ({ left: r.left - origin.left, top: r.top - origin.top, right: r.right - origin.left, bottom: r.bottom - origin.top })),
    );
  }

  /** Draws the find marks and the highlights of one drawn page. */
  drawPage(n: number): void {
    const page = this.drawn.get(n);
    const host = this.hosts.get(n);
    if (!page || !host) return;
    const { matches, active, entries } = this.view.marks();
    page.spans.forEach((s) => s.classList.remove('find-match', 'find-active'));
    matches.forEach((m, i) => {
      if (m.page !== n) return;
      page.spans[m.item]?.classList.add('find-match');
      if (i === active) page.spans[m.item]?.classList.add('find-active');
    });
    const boxes: HTMLElement[] = [];
    const { width, height } = { width: host.clientWidth, height: host.clientHeight };
    for (const entry of entries) {
      if (entry.page !== n) continue;
      let rects: Box[] = [];
      if (entry.style === 'area' && entry.rect) {
        const r = rotateRect(entry.rect, this.view.rotation);
        rects = [{ left: r.x * width, top: r.y * height, right: (r.x + r.w) * width, bottom: (r.y + r.h) * height }];
      } else {
        const text = this.view.pageText(n);
        const at = text ? findOccurrence(text.text, entry.quote, entry.occurrence) : -1;
        if (at >= 0) rects = this.rangeBoxes(n, at, at + entry.quote.length);
      }
      for (const r of rects) {
        const box = document.createElement('div');
        box.className = `hl-box hl-${entry.style} hl-${entry.color}`;
        box.dataset.entry = entry.id;
        Object.assign(box.style, { left: `${r.left}px`, top: `${r.top}px`, width: `${r.right - r.left}px`, height: `${r.bottom - r.top}px` });
        boxes.push(box);
      }
    }
    page.highlights.replaceChildren(...boxes);
  }

  drawAll(): void {
    for (const n of this.drawn.keys()) this.drawPage(n);
  }

  /** Waits a while for page n to be drawn (after scrolling to it); false when it was not. */
  async whenDrawn(n: number): Promise<boolean> {
    for (let i = 0; i < GO_TO_CHECKS; i++) {
      if (this.drawn.has(n)) return true;
      await new Promise((r) => setTimeout(r, GO_TO_CHECK_MS));
    }
    return this.drawn.has(n);
  }
}

/** The page's web links as boxes over the text layer; a click opens them in the browser. */
function linkLayer(annotations: readonly { subtype?: string; url?: unknown; rect: number[] }[], viewport: { convertToViewportRectangle(rect: number[]): number[] }): HTMLElement {
  const links = document.createElement('div');
  links.className = 'link-layer';
  for (const a of annotations) {
    const url = a.subtype === 'Link' ? webLink(a.url) : null;
    if (!url) continue;
    const [x1, y1, x2, y2] = viewport.convertToViewportRectangle(a.rect) as [number, number, number, number];
    const link = document.createElement('a');
    link.href = url;
    link.title = url;
    link.className = 'pdf-link';
    Object.assign(link.style, { left: `${Math.min(x1, x2)}px`, top: `${Math.min(y1, y2)}px`, width: `${Math.abs(x2 - x1)}px`, height: `${Math.abs(y2 - y1)}px` });
    link.addEventListener('click', (e) => {
      e.preventDefault();
      shell.openExternal(url).catch((err) => console.error('Opening the link failed:', err));
    });
    links.append(link);
  }
  return links;
}
