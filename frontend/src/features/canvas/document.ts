// One open canvas: its document, history, and the saver that writes it back after each change.
import { parse_canvas, serialize_canvas, type CanvasDoc, type CanvasEdge, type CanvasLoadError, type CanvasNode } from '../../base/canvas/format';
import { belowAll, groupMemberIds, groupOfNode, SIZES, slotIn } from '../../base/canvas/geometry';

export const HISTORY_LIMIT = 100;
export const SAVE_DEBOUNCE_MS = 500;
export const NOT_LOADED = 'Canvas is not loaded.';
export const SAVE_FAILED = 'The canvas could not be saved. Your changes are still here; retrying on the next edit.';
export const PREPARE_FAILED = 'Could not prepare the file to save.';
export const CONFLICT_PREFIX = 'CONFLICT_ON_DISK:';

interface Snapshot {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

export interface CanvasIo {
  /** Writes guarded by the text last read or written. */
  write(text: string, expected: string | null): Promise<void>;
  newId(): string;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

const clone = <T>(v: T): T => structuredClone(v);

export class CanvasDocument {
  doc: CanvasDoc | null = null;
  loadError: CanvasLoadError | null = null;
  dirty = false;
  saveError: string | null = null;
  conflict = false;
  undoStack: Snapshot[] = [];
  redoStack: Snapshot[] = [];
  revision = 0;
  lastDiskText: string | null = null;
  private gestureOpen = false;
  private savedRevision = 0;
  private timer: unknown = null;
  private inFlight: Promise<void> | null = null;
  private suspended = false;
  private listeners = new Set<() => void>();
  // How often each card and connection was changed in place, so that a view can tell what changed
  // since it last looked without comparing contents; an item replaced (undo, reload) is a new object.
  private versions = new WeakMap<object, number>();

  constructor(private readonly io: CanvasIo) {}

  /** Changes each time the card or connection is changed in place. */
  versionOf(item: CanvasNode | CanvasEdge): number {
    return this.versions.get(item) ?? 0;
  }
  private bump(item: CanvasNode | CanvasEdge) {
    this.versions.set(item, this.versionOf(item) + 1);
  }

  onChange(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  private emit() {
    for (const fn of this.listeners) fn();
  }

  load(text: string): boolean {
    const parsed = parse_canvas(text);
    this.lastDiskText = text;
    this.undoStack = [];
    this.redoStack = [];
    this.dirty = false;
    this.saveError = null;
    this.conflict = false;
    this.suspended = false;
    if (parsed.ok) {
      this.doc = parsed.doc;
      this.loadError = null;
    } else {
      this.doc = null;
      this.loadError = parsed.error;
    }
    this.savedRevision = this.revision;
    this.emit();
    return parsed.ok;
  }

  private need(): CanvasDoc {
    if (!this.doc) throw new Error(NOT_LOADED);
    return this.doc;
  }

  /** Runs a change; history, revision and the save happen only when it changed something. */
  private change(mutate: (doc: CanvasDoc) => boolean, coalesce = false): boolean {
    const doc = this.need();
    const before: Snapshot = { nodes: clone(doc.nodes), edges: clone(doc.edges) };
    if (!mutate(doc)) return false;
    if (!coalesce || !this.gestureOpen) {
      this.undoStack.push(before);
      if (this.undoStack.length > HISTORY_LIMIT) this.undoStack.shift();
      this.redoStack = [];
    }
    if (coalesce) this.gestureOpen = true;
    this.touched();
    return true;
  }
  private touched() {
    this.revision++;
    this.dirty = true;
    this.scheduleSave();
    this.emit();
  }

  endGesture(): void {
    this.gestureOpen = false;
  }

  freeId(base: string, taken: Set<string>): string {
    if (!taken.has(base)) return base;
    for (let n = 2; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
  }
  private newNodeId(): string {
    return this.freeId(this.io.newId(), new Set(this.need().nodes.map((n) => n.id)));
  }

  private add(node: CanvasNode): string {
    this.change((doc) => {
      doc.nodes.push(node);
      return true;
    });
    return node.id;
  }
  addTextNode(x: number, y: number): string {
    return this.add({ id: this.newNodeId(), type: 'text', x, y, ...SIZES.text, text: '' });
  }
  addGroup(x: number, y: number): string {
    return this.add({ id: this.newNodeId(), type: 'group', x, y, ...SIZES.group });
  }
  addFileNode(x: number, y: number, file: string, subpath?: string): string {
    return this.add({ id: this.newNodeId(), type: 'file', x, y, ...SIZES.file, file, ...(subpath ? { subpath } : {}) });
  }
  addAiNode(x: number, y: number, text: string, extra: Record<string, unknown>): string {
    return this.add({ id: this.newNodeId(), type: 'text', x, y, ...SIZES.ai, text, ...extra });
  }
  addLinkNode(x: number, y: number, url: string): string {
    return this.add({ id: this.newNodeId(), type: 'link', x, y, ...SIZES.link, url });
  }
  addNodes(list: readonly CanvasNode[]): string[] {
    const ids: string[] = [];
    this.change((doc) => {
      const taken = new Set(doc.nodes.map((n) => n.id));
      for (const n of list) {
        const id = this.freeId(n.id, taken);
        taken.add(id);
        doc.nodes.push({ ...clone(n), id });
        ids.push(id);
      }
      return list.length > 0;
    });
    return ids;
  }
  /** Cards and the connections among them as one step; edges name the cards by their given ids. */
  addNodesWithEdges(list: readonly CanvasNode[], edges: readonly Omit<CanvasEdge, 'id'>[]): string[] {
    const ids: string[] = [];
    this.change((doc) => {
      const taken = new Set(doc.nodes.map((n) => n.id));
      const renamed = new Map<string, string>();
      for (const n of list) {
        const id = this.freeId(n.id, taken);
        taken.add(id);
        renamed.set(n.id, id);
        doc.nodes.push({ ...clone(n), id });
        ids.push(id);
      }
      const takenEdges = new Set(doc.edges.map((e) => e.id));
      for (const e of edges) {
        const id = this.freeId(this.io.newId(), takenEdges);
        takenEdges.add(id);
        const from = String(e.fromNode);
        const to = String(e.toNode);
        doc.edges.push({ ...e, fromNode: renamed.get(from) ?? from, toNode: renamed.get(to) ?? to, id } as CanvasEdge);
      }
      return list.length > 0;
    });
    return ids;
  }
  addEdges(list: readonly Omit<CanvasEdge, 'id'>[], ids: readonly string[]): void {
    this.change((doc) => {
      const taken = new Set(doc.edges.map((e) => e.id));
      list.forEach((e, i) => {
        const id = this.freeId(ids[i] ?? this.io.newId(), taken);
        taken.add(id);
        doc.edges.push({ ...(e as Omit<CanvasEdge, 'id'>), id } as CanvasEdge);
      });
      return list.length > 0;
    });
  }
  updateText(id: string, text: string): void {
    this.change((doc) => {
      const n = doc.nodes.find((x) => x.id === id);
      if (!n || n.type !== 'text' || n.text === text) return false;
      n.text = text;
      this.bump(n);
      return true;
    });
  }
  moveNodes(list: readonly { id: string; x: number; y: number }[], coalesce = false): void {
    this.change((doc) => {
      let moved = false;
      for (const m of list) {
        const n = doc.nodes.find((x) => x.id === m.id);
        if (n && (n.x !== m.x || n.y !== m.y)) {
          n.x = m.x;
          n.y = m.y;
          this.bump(n);
          moved = true;
        }
      }
      return moved;
    }, coalesce);
  }
  resizeNode(id: string, width: number, height: number, coalesce = false): void {
    this.change((doc) => {
      const n = doc.nodes.find((x) => x.id === id);
      if (!n || (n.width === width && n.height === height)) return false;
      n.width = width;
      n.height = height;
      this.bump(n);
      return true;
    }, coalesce);
  }
  connectNodes(from: string, to: string, fromSide = 'right', toSide = 'left'): string | null {
    const doc = this.need();
    if (!doc.nodes.some((n) => n.id === from) || !doc.nodes.some((n) => n.id === to)) return null;
    const id = this.freeId(this.io.newId(), new Set(doc.edges.map((e) => e.id)));
    this.change((d) => {
      d.edges.push({ id, fromNode: from, fromSide, toNode: to, toSide });
      return true;
    });
    return id;
  }
  updateEdgeLabel(id: string, label: string): void {
    this.change((doc) => {
      const e = doc.edges.find((x) => x.id === id);
      if (!e || e.label === label) return false;
      e.label = label;
      this.bump(e);
      return true;
    });
  }
  setColor(sel: { nodeIds: readonly string[]; edgeIds: readonly string[] }, colour: string | null): void {
    this.change((doc) => {
      let changed = false;
      const items = [...doc.nodes.filter((n) => sel.nodeIds.includes(n.id)), ...doc.edges.filter((e) => sel.edgeIds.includes(e.id))];
      for (const item of items) {
        if (colour === null ? 'color' in item : item.color !== colour) {
          if (colour === null) delete item.color;
          else item.color = colour;
          this.bump(item);
          changed = true;
        }
      }
      return changed;
    });
  }
  deleteSelection(sel: { nodeIds: readonly string[]; edgeIds: readonly string[] }): void {
    this.change((doc) => {
      const gone = new Set(sel.nodeIds);
      const nodes = doc.nodes.filter((n) => !gone.has(n.id));
      const edges = doc.edges.filter((e) => !sel.edgeIds.includes(e.id) && !gone.has(e.fromNode) && !gone.has(e.toNode));
      if (nodes.length === doc.nodes.length && edges.length === doc.edges.length) return false;
      doc.nodes = nodes;
      doc.edges = edges;
      return true;
    });
  }
  groupMemberIds(groupId: string): string[] {
    const doc = this.need();
    const g = doc.nodes.find((n) => n.id === groupId);
    return g ? groupMemberIds(doc.nodes, g) : [];
  }
  groupOfNode(nodeId: string): string | null {
    const doc = this.need();
    const n = doc.nodes.find((x) => x.id === nodeId);
    return n ? (groupOfNode(doc.nodes, n)?.id ?? null) : null;
  }
  private placeInGroup(doc: CanvasDoc, node: CanvasNode, group: CanvasNode) {
    const slot = slotIn(doc.nodes, group, node);
    node.x = slot.x;
    node.y = slot.y;
    group.height = slot.groupHeight;
    this.bump(node);
    this.bump(group);
  }
  addTextNodeInGroup(groupId: string): string | null {
    const doc = this.need();
    const group = doc.nodes.find((n) => n.id === groupId && n.type === 'group');
    if (!group) return null;
    const node: CanvasNode = { id: this.newNodeId(), type: 'text', x: 0, y: 0, ...SIZES.text, text: '' };
    this.change((d) => {
      const g = d.nodes.find((n) => n.id === groupId)!;
      this.placeInGroup(d, node, g);
      d.nodes.push(node);
      return true;
    });
    return node.id;
  }
  moveIntoGroup(nodeId: string, groupId: string): void {
    this.change((doc) => {
      const node = doc.nodes.find((n) => n.id === nodeId);
      const group = doc.nodes.find((n) => n.id === groupId && n.type === 'group');
      if (!node || !group || node.type === 'group') return false;
      this.placeInGroup(doc, node, group);
      return true;
    });
  }
  moveToTopLevel(nodeId: string): void {
    this.change((doc) => {
      const node = doc.nodes.find((n) => n.id === nodeId);
      if (!node) return false;
      const at = belowAll(doc.nodes, nodeId);
      if (node.x === at.x && node.y === at.y) return false;
      node.x = at.x;
      node.y = at.y;
      this.bump(node);
      return true;
    });
  }

  undo(): void {
    const doc = this.need();
    const snap = this.undoStack.pop();
    if (!snap) return;
    this.redoStack.push({ nodes: clone(doc.nodes), edges: clone(doc.edges) });
    doc.nodes = snap.nodes;
    doc.edges = snap.edges;
    this.gestureOpen = false;
    this.touched();
  }
  redo(): void {
    const doc = this.need();
    const snap = this.redoStack.pop();
    if (!snap) return;
    this.undoStack.push({ nodes: clone(doc.nodes), edges: clone(doc.edges) });
    doc.nodes = snap.nodes;
    doc.edges = snap.edges;
    this.touched();
  }

  // ---- Saving ---------------------------------------------------------------------------------

  private scheduleSave() {
    if (this.suspended) return;
    if (this.timer !== null) this.io.clearTimer(this.timer);
    this.timer = this.io.setTimer(() => {
      this.timer = null;
      void this.flushSave();
    }, SAVE_DEBOUNCE_MS);
  }

  async flushSave(): Promise<void> {
    if (this.timer !== null) {
      this.io.clearTimer(this.timer);
      this.timer = null;
    }
    while (this.inFlight) await this.inFlight;
    if (!this.doc || this.suspended || this.revision === this.savedRevision) return;
    const revision = this.revision;
    const out = serialize_canvas(this.doc);
    if (!out.ok) {
      this.saveError = out.message || PREPARE_FAILED;
      this.emit();
      return;
    }
    const run = (async () => {
      try {
        await this.io.write(out.text, this.lastDiskText);
        this.lastDiskText = out.text;
        this.savedRevision = revision;
        if (this.revision === revision) {
          this.dirty = false;
          this.saveError = null;
        } else this.scheduleSave();
      } catch (e) {
        if (String(e).startsWith(CONFLICT_PREFIX)) {
          // Someone else wrote the file first: ask before replacing it.
          this.suspended = true;
          this.conflict = true;
        } else this.saveError = SAVE_FAILED;
      }
      this.emit();
    })();
    this.inFlight = run;
    await run;
    this.inFlight = null;
  }

  /** The file changed on disk; our own write coming back is ignored. */
  onExternalChange(text: string): void {
    if (text === this.lastDiskText) return;
    if (this.dirty) {
      this.suspended = true;
      this.conflict = true;
      if (this.timer !== null) this.io.clearTimer(this.timer);
      this.timer = null;
      this.emit();
      return;
    }
    this.load(text);
  }

  /** "Reload From Disk" with the text read, or "Keep Mine" after reading what is on disk now. */
  resolveConflict(choice: { kind: 'reload'; text: string } | { kind: 'keep'; diskText: string }): void {
    if (choice.kind === 'reload') {
      this.load(choice.text);
      return;
    }
    this.lastDiskText = choice.diskText;
    this.conflict = false;
    this.suspended = false;
    this.revision++;
    this.dirty = true;
    this.scheduleSave();
    this.emit();
  }
}
