// One TipTap editor reused for every note shown in a pane, with a saved state per document, and
// the bookkeeping that keeps it in step with the note text the host holds: a freshly loaded note
// reports its normalised Markdown as a baseline (not as an edit), a user edit reports the new
// Markdown, and text coming back from the host is loaded only when it differs from what the
// editor last reported, so the host's echo of our own change never resets the caret.
import { Editor, createDocument, type AnyExtension } from '@tiptap/core';
import { EditorState, TextSelection } from '@tiptap/pm/state';

export interface SessionEvents {
  onready?: () => void;
  onbaseline?: (body: string) => void;
  onchange?: (body: string) => void;
  /** After every load, change and selection change (toolbar state, widgets). */
  onrefresh?: () => void;
  onselection?: () => void;
}

interface MarkdownStorage {
  getMarkdown(): string;
  parser: { parse(content: string, options?: { inline?: boolean }): string };
}

interface SavedDoc {
  state: EditorState;
  last: string;
}

export function markdownOf(editor: Editor): MarkdownStorage {
  return (editor.storage as unknown as { markdown: MarkdownStorage }).markdown;
}

export class VisualSession {
  readonly editor: Editor;
  private readonly docs = new Map<string, SavedDoc>();
  private current: string | null;
  private currentDisposed = false;
  private loading = false;
  /** The most recent Markdown that was reported or received. */
  last = '';

  constructor(
    element: HTMLElement | null,
    extensions: AnyExtension[],
    docId: string | null,
    body: string,
    private readonly events: SessionEvents,
  ) {
    this.current = docId;
    this.last = body;
    this.loading = true;
    this.editor = new Editor({
      element: element ?? undefined,
      extensions,
      content: body,
      onUpdate: () => this.updated(),
      onSelectionUpdate: () => this.events.onselection?.(),
      // Every transaction, also those that only change search or widget state.
      onTransaction: () => this.events.onrefresh?.(),
    });
    this.loading = false;
    this.events.onready?.();
    this.baseline();
    this.events.onrefresh?.();
  }

  serialize(): string {
    return markdownOf(this.editor).getMarkdown();
  }

  /** Shows a document: switches to it when the id changes, reloads it when the text differs. */
  show(docId: string | null, body: string): void {
    if (this.editor.isDestroyed) return;
    if (docId !== this.current) {
      if (this.current !== null && !this.currentDisposed) {
        this.docs.set(this.current, { state: this.editor.state, last: this.last });
      }
      this.current = docId;
      this.currentDisposed = false;
      const saved = docId === null ? undefined : this.docs.get(docId);
      if (!saved) {
        this.load(body, true);
        this.last = body;
        this.baseline();
        this.events.onrefresh?.();
        return;
      }
      this.docs.delete(docId as string);
      this.editor.view.updateState(saved.state);
      this.last = saved.last;
    }
    if (body !== this.last) {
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
    this.docs.clear();
    this.editor.destroy();
  }

  /** Loads Markdown without reporting a change; a fresh history forgets the previous note's undo steps. */
  private load(body: string, freshHistory: boolean): void {
    this.loading = true;
    try {
      if (freshHistory) {
        const html = markdownOf(this.editor).parser.parse(body);
        const doc = createDocument(html, this.editor.schema, this.editor.options.parseOptions);
        const state = EditorState.create({
          doc,
          plugins: this.editor.state.plugins,
          selection: TextSelection.atStart(doc),
        });
        this.editor.view.updateState(state);
      } else {
        this.editor.commands.setContent(body, { emitUpdate: false });
      }
    } finally {
      this.loading = false;
    }
  }

  private baseline(): void {
    let markdown: string;
    try {
      markdown = this.serialize();
    } catch (e) {
      console.error('Visual editor baseline failed:', e);
      return;
    }
    this.last = markdown;
    this.events.onbaseline?.(markdown);
  }

  private updated(): void {
    if (!this.loading) {
      const markdown = this.serialize();
      if (markdown !== this.last) {
        this.last = markdown;
        this.events.onchange?.(markdown);
      }
    }
  }
}
