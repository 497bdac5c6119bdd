// One TipTap editor reused for every note shown in a pane, with a saved state per document, and
// the bookkeeping that keeps it in step with the note text the host holds. Showing a note never
// changes it: the document is built block by block from the text and written back by splicing
// only the changed blocks into that text. Writing back is lazy — after a quiet moment, or when the
// host asks (save, mode or tab switch) — so a keystroke costs no serialisation of the whole note.
// Text coming back from the host is loaded only when it differs from what the editor last
// reported, so the host's echo of our own change never resets the caret.
import { Editor, createDocument, elementFromString, type AnyExtension } from '@tiptap/core';
import { DOMParser as PmDOMParser } from '@tiptap/pm/model';
import { EditorState, TextSelection } from '@tiptap/pm/state';
import type { Node as PmNode } from '@tiptap/pm/model';
import { buildBlocks, spliceMarkdown, splitSource, type BlockMap } from './splice';
import { keepBoth } from '../../state/buffers/merge';

/** Quiet time after the last edit before the document is written back for the host. */
export const VISUAL_WRITE_QUIET_MS = 250;
/** While typing goes on, the document is written back at least this often, so the host can keep it. */
export const VISUAL_WRITE_MAX_WAIT_MS = 500;

export interface SessionEvents {
  onready?: () => void;
  /** The Markdown body after a user's edit, for the document it belongs to. */
  onchange?: (body: string, docId: string | null) => void;
  /** After every load, change and selection change (toolbar state, widgets). */
  onrefresh?: () => void;
  onselection?: () => void;
}

interface MarkdownStorage {
  getMarkdown(): string;
  parser: { parse(content: string, options?: { inline?: boolean }): string };
  serializer: { serialize(content: PmNode): string };
}

/** Fewer blocks than this are read one by one (as every later single block is). */
const READ_ONE_BY_ONE_BELOW = 64;
/** Wraps each block's HTML while many blocks are parsed together. */
const BLOCK_TAG = 'vellumly-block';

interface MarkdownParserInternals {
  md: { render(markdown: string): string };
  parse(content: string): string;
}

interface SavedDoc {
  state: EditorState;
  last: string;
  blocks: BlockMap;
}

export function markdownOf(editor: Editor): MarkdownStorage {
  return (editor.storage as unknown as { markdown: MarkdownStorage }).markdown;
}

export interface SessionOptions {
  quietMs?: number;
  maxWaitMs?: number;
}

export class VisualSession {
  readonly editor: Editor;
  private readonly docs = new Map<string, SavedDoc>();
  private current: string | null;
  private currentDisposed = false;
  private loading = false;
  private blocks: BlockMap = { layout: { lead: '', blocks: [], gaps: [], tail: '' }, nodes: [] };
  private pending = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private readonly quietMs: number;
  private readonly maxWaitMs: number;
  /** When the oldest edit not yet written back was made. */
  private firstPending = 0;
  /** The most recent Markdown that was reported or received. */
  last = '';

  constructor(
    element: HTMLElement | null,
    extensions: AnyExtension[],
    docId: string | null,
    body: string,
    private readonly events: SessionEvents,
    options: SessionOptions = {},
  ) {
    this.quietMs = options.quietMs ?? VISUAL_WRITE_QUIET_MS;
    this.maxWaitMs = options.maxWaitMs ?? VISUAL_WRITE_MAX_WAIT_MS;
    this.current = docId;
    this.last = body;
    this.loading = true;
    this.editor = new Editor({
      element: element ?? undefined,
      extensions,
      content: '',
      onUpdate: () => this.updated(),
      onSelectionUpdate: () => this.events.onselection?.(),
      // Every transaction, also those that only change search or widget state.
      onTransaction: () => this.events.onrefresh?.(),
    });
    this.load(body, true);
    this.loading = false;
    this.events.onready?.();
    this.events.onrefresh?.();
  }

  /** The note body as the document stands: unchanged blocks exactly as read. */
  serialize(): string {
    const serializer = markdownOf(this.editor).serializer;
    const schema = this.editor.schema;
    const { text, map } = spliceMarkdown(this.editor.state.doc, this.blocks, {
      write: (node) => serializer.serialize(schema.topNodeType.create(null, node)).replace(/\n+$/, ''),
      read: (markdown) => this.readNodes(markdown),
    });
    // What was written is the source the next edit is measured against.
    this.blocks = map;
    return text;
  }

  /**
   * Reads many blocks in one pass: each block is rendered on its own, but the page parses their
   * HTML once, and the Markdown extension's DOM clean-up runs once, instead of once per block
   * (a long note has tens of thousands of blocks).
   */
  private readMany(markdowns: string[]): PmNode[][] {
    if (markdowns.length < READ_ONE_BY_ONE_BELOW) return markdowns.map((m) => this.readNodes(m));
    const parser = markdownOf(this.editor).parser as unknown as MarkdownParserInternals;
    const md = parser.md;
    const html = markdowns.map((m) => `<${BLOCK_TAG}>${md.render(m)}</${BLOCK_TAG}>`).join('');
    const render = md.render;
    let cleaned: string;
    md.render = () => html;
    try {
      cleaned = parser.parse(BLOCK_TAG);
    } finally {
      md.render = render;
    }
    const root = elementFromString(cleaned);
    const pm = PmDOMParser.fromSchema(this.editor.schema);
    const out: PmNode[][] = [];
    for (const child of Array.from(root.children)) {
      if (child.tagName.toLowerCase() !== BLOCK_TAG) continue;
      const nodes: PmNode[] = [];
      pm.parse(child, this.editor.options.parseOptions).forEach((n) => nodes.push(n));
      out.push(nodes);
    }
    // Should the clean-up ever merge or drop a wrapper, the blocks are read one by one instead.
    return out.length === markdowns.length ? out : markdowns.map((m) => this.readNodes(m));
  }

  private readNodes(markdown: string): PmNode[] {
    const doc = createDocument(markdownOf(this.editor).parser.parse(markdown), this.editor.schema, this.editor.options.parseOptions);
    const out: PmNode[] = [];
    doc.forEach((n) => out.push(n));
    return out;
  }

  /** Whether an edit has not been written back yet. */
  get hasPending(): boolean {
    return this.pending;
  }

  /** Writes a pending edit back now and reports it (before a save, a mode or a tab switch). */
  flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.pending || this.editor.isDestroyed) return;
    const markdown = this.write();
    if (markdown !== null && markdown !== this.last) {
      this.last = markdown;
      this.events.onchange?.(markdown, this.current);
    }
  }

  /** The pending edit's text, no longer pending; null when it could not be written. */
  private write(): string | null {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.pending = false;
    try {
      return this.serialize();
    } catch (e) {
      console.error('Visual editor could not write the note:', e);
      return null;
    }
  }

  /** Shows a document: switches to it when the id changes, reloads it when the text differs. */
  show(docId: string | null, body: string): void {
    if (this.editor.isDestroyed) return;
    if (docId !== this.current) {
      this.flush();
      if (this.current !== null && !this.currentDisposed) {
        this.docs.set(this.current, { state: this.editor.state, last: this.last, blocks: this.blocks });
      }
      this.current = docId;
      this.currentDisposed = false;
      const saved = docId === null ? undefined : this.docs.get(docId);
      if (!saved) {
        this.load(body, true);
        this.last = body;
        this.events.onrefresh?.();
        return;
      }
      this.docs.delete(docId as string);
      this.editor.view.updateState(saved.state);
      this.last = saved.last;
      this.blocks = saved.blocks;
    }
    if (body !== this.last) {
      // Text from outside (a disk change, the other editor) while an edit waits to be written
      // back: both are kept, and the result is reported as the user's edit.
      if (this.pending) {
        const mine = this.write();
        if (mine !== null && mine !== this.last) {
          const merged = keepBoth(this.last, mine, body);
          this.load(merged, false);
          this.last = merged;
          this.events.onchange?.(merged, this.current);
          this.events.onrefresh?.();
          return;
        }
      }
      this.load(body, docId === null);
      this.last = body;
    }
    this.events.onrefresh?.();
  }

  /** Forgets a document's saved state; the shown one is then not saved when another is shown. */
  dispose(docId: string): void {
    this.docs.delete(docId);
    if (docId === this.current) this.currentDisposed = true;
  }

  destroy(): void {
    this.flush();
    this.docs.clear();
    this.editor.destroy();
  }

  /** Reads a body into one node per source block. */
  private build(body: string): PmNode {
    const schema = this.editor.schema;
    const layout = splitSource(body);
    const nodes = buildBlocks(schema, layout, (markdowns) => this.readMany(markdowns));
    this.blocks = { layout, nodes };
    // An empty body still needs one block to type in; it is new, so typing there writes it.
    return schema.topNodeType.create(null, nodes.length > 0 ? nodes : [schema.nodes.paragraph!.create()]);
  }

  /** Loads Markdown without reporting a change; a fresh history forgets the previous note's undo steps. */
  private load(body: string, freshHistory: boolean): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.pending = false;
    this.loading = true;
    try {
      const doc = this.build(body);
      if (freshHistory) {
        const state = EditorState.create({
          doc,
          plugins: this.editor.state.plugins,
          selection: TextSelection.atStart(doc),
        });
        this.editor.view.updateState(state);
      } else {
        const tr = this.editor.state.tr.replaceWith(0, this.editor.state.doc.content.size, doc.content);
        tr.setMeta('preventUpdate', true);
        this.editor.view.dispatch(tr);
      }
    } finally {
      this.loading = false;
    }
  }

  private updated(): void {
    if (this.loading) return;
    const now = Date.now();
    if (!this.pending) this.firstPending = now;
    this.pending = true;
    if (this.timer) clearTimeout(this.timer);
    const wait = Math.min(this.quietMs, Math.max(0, this.firstPending + this.maxWaitMs - now));
    this.timer = setTimeout(() => {
      this.timer = null;
      this.flush();
    }, wait);
  }
}
