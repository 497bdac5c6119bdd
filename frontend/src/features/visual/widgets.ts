// Live previews under "mermaid" and "chart" code blocks, and the mark on images that have no
// description. The previews are drawn a moment after typing stops; until the next drawing the
// existing decorations simply move with the text.
import { Extension } from '@tiptap/core';
import type { Node as PmNode } from '@tiptap/pm/model';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet, type EditorView } from '@tiptap/pm/view';

/** Wait after the last change before widgets are drawn again; tests shrink it. */
export const widgetTiming = { debounceMs: 300 };

export const MERMAID_ERROR_PREFIX = 'Mermaid error: ';
export const RENDER_ERROR_TEXT = 'Render error';

export interface FenceBlock {
  pos: number;
  end: number;
  source: string;
}

/** Code blocks of one language, in document order. */
export function fenceBlocks(doc: PmNode, language: string): FenceBlock[] {
  const out: FenceBlock[] = [];
  doc.descendants((node, pos) => {
    if (node.type.name !== 'codeBlock') return true;
    if ((node.attrs.language ?? '') === language) out.push({ pos, end: pos + node.nodeSize, source: node.textContent });
    return false;
  });
  return out;
}

export function mermaidWidgetKey(block: FenceBlock): string {
  return `mermaid-${block.pos}-${block.source.length}`;
}

export function chartWidgetKey(block: FenceBlock): string {
  return `chart-${block.pos}-${block.source}`;
}

/** A drawn widget body: the element, and what to do when the widget goes away. */
export interface WidgetBody {
  dom: HTMLElement;
  destroy?: () => void;
}

export interface FenceWidgetOptions {
  language: string;
  hiddenClass: string;
  key: (block: FenceBlock) => string;
  /** Prepares whatever the widget needs (an SVG, say) before the decorations are replaced. */
  prepare: (blocks: FenceBlock[]) => Promise<unknown[]>;
  draw: (block: FenceBlock, prepared: unknown) => WidgetBody;
  /** A click on the widget: the code block's position. */
  onOpen: (pos: number) => void;
}

function decorate(doc: PmNode, blocks: FenceBlock[], prepared: unknown[], options: FenceWidgetOptions): DecorationSet {
  const destroyers = new WeakMap<HTMLElement, () => void>();
  const decorations: Decoration[] = [];
  blocks.forEach((block, i) => {
    decorations.push(Decoration.node(block.pos, block.end, { class: options.hiddenClass }));
    decorations.push(
      Decoration.widget(
        block.end,
        (view: EditorView, getPos: () => number | undefined) => {
          const body = options.draw(block, prepared[i]);
          if (body.destroy) destroyers.set(body.dom, body.destroy);
          body.dom.addEventListener('mousedown', (e) => e.preventDefault());
          body.dom.addEventListener('click', () => {
            const at = getPos();
            if (at === undefined) return;
            const before = view.state.doc.resolve(at).nodeBefore;
            if (before?.type.name === 'codeBlock') options.onOpen(at - before.nodeSize);
          });
          return body.dom;
        },
        {
          key: options.key(block),
          side: 1,
          ignoreSelection: true,
          destroy: (dom: globalThis.Node) => destroyers.get(dom as HTMLElement)?.(),
        },
      ),
    );
  });
  return DecorationSet.create(doc, decorations);
}

/** One extension per language; `name` is the extension's name ("mermaidDecorations", …). */
export function fenceWidgets(name: string, options: FenceWidgetOptions) {
  const key = new PluginKey<DecorationSet>(name);
  // The owner gets the scheduler through a callback (options are deep-copied on configure, so a
  // shared object would not be the one the plugin fills in).
  return Extension.create<{ onScheduler: (schedule: () => void) => void }>({
    name,
    addOptions() {
      return { onScheduler: () => {} };
    },
    addProseMirrorPlugins() {
      const onScheduler = this.options.onScheduler;
      return [
        new Plugin<DecorationSet>({
          key,
          state: {
            init: () => DecorationSet.empty,
            apply(tr, set) {
              const next = tr.getMeta(key) as DecorationSet | undefined;
              return next ?? set.map(tr.mapping, tr.doc);
            },
          },
          props: {
            decorations: (state: EditorState) => key.getState(state),
          },
          view(view) {
            let timer: ReturnType<typeof setTimeout> | null = null;
            let run = 0;
            let destroyed = false;
            const draw = async () => {
              const mine = ++run;
              const doc = view.state.doc;
              const blocks = fenceBlocks(doc, options.language);
              let prepared: unknown[] = [];
              if (blocks.length > 0) {
                try {
                  prepared = await options.prepare(blocks);
                } catch (e) {
                  console.error(`${name} failed:`, e);
                  return;
                }
              }
              // A newer run or a closed editor wins; a changed document waits for its own run.
              if (destroyed || mine !== run || view.state.doc !== doc) return;
              const set = blocks.length === 0 ? DecorationSet.empty : decorate(doc, blocks, prepared, options);
              view.dispatch(view.state.tr.setMeta(key, set).setMeta('addToHistory', false));
            };
            const schedule = () => {
              if (timer) clearTimeout(timer);
              timer = setTimeout(() => {
                timer = null;
                void draw();
              }, widgetTiming.debounceMs);
            };
            onScheduler(schedule);
            schedule();
            return {
              update(v, prev) {
                if (v.state.doc !== prev.doc) schedule();
              },
              destroy() {
                destroyed = true;
                if (timer) clearTimeout(timer);
              },
            };
          },
        }),
      ];
    },
  });
}

function missingAlt(doc: PmNode, from: number, to: number): Decoration[] {
  const marks: Decoration[] = [];
  doc.nodesBetween(from, to, (node, pos) => {
    if (node.type.name === 'image' && String(node.attrs.alt ?? '').trim() === '') {
      marks.push(Decoration.node(pos, pos + node.nodeSize, { class: 'img-needs-alt' }));
    }
  });
  return marks;
}

/** The stretch of the new document a transaction wrote, or null when the document is the same. */
function changedStretch(tr: Transaction): [number, number] | null {
  // Unchanged blocks are the same node objects, so both ends are found without reading the text.
  const from = tr.before.content.findDiffStart(tr.doc.content);
  if (from === null) return null;
  const end = tr.before.content.findDiffEnd(tr.doc.content);
  return [from, Math.max(from, end?.b ?? tr.doc.content.size)];
}

const needsAltKey = new PluginKey<DecorationSet>('needsAltDecorations');

/**
 * Images whose description is empty get a warning class. The marks are kept with the document
 * and only the stretch an edit wrote is looked at again, so a keystroke in a long note costs no
 * walk over all of it.
 */
export const NeedsAltDecorations = Extension.create({
  name: 'needsAltDecorations',
  addProseMirrorPlugins() {
    return [
      new Plugin<DecorationSet>({
        key: needsAltKey,
        state: {
          init: (_config, state) => DecorationSet.create(state.doc, missingAlt(state.doc, 0, state.doc.content.size)),
          apply(tr, set) {
            if (!tr.docChanged) return set;
            let next = set.map(tr.mapping, tr.doc);
            const stretch = changedStretch(tr);
            if (!stretch) return next;
            const [from, to] = stretch;
            const stale = next.find(from, to).filter((d) => d.from < to && d.to > from);
            return next.remove(stale).add(tr.doc, missingAlt(tr.doc, from, to));
          },
        },
        props: {
          decorations: (state) => needsAltKey.getState(state),
        },
      }),
    ];
  },
});
