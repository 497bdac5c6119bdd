// Talks to the renderer worker: numbered requests, replies matched by id in any order.

export interface WorkerLike {
  postMessage(message: unknown): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: Event) => void) | null;
}

export type WorkerFactory = () => WorkerLike | null;

interface Pending {
  content: string;
  resolve: (html: string | null) => void;
}

/**
 * Resolves each request with the worker's HTML, or null when the worker failed for it (the caller
 * then renders on the UI thread). A reply for an id that is not pending is ignored.
 */
export class RenderWorkerClient {
  private worker: WorkerLike | null | undefined;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  constructor(private readonly factory: WorkerFactory) {}

  /** False when no worker can run here; rendering then stays on the UI thread. */
  available(): boolean {
    return this.ensure() !== null;
  }

  render(content: string): Promise<string | null> {
    const worker = this.ensure();
    if (!worker) return Promise.resolve(null);
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, { content, resolve });
      try {
        worker.postMessage({ id, content });
      } catch {
        this.pending.delete(id);
        resolve(null);
      }
    });
  }

  private ensure(): WorkerLike | null {
    if (this.worker !== undefined) return this.worker;
    try {
      this.worker = this.factory();
    } catch (e) {
      console.error('Renderer worker could not start:', e);
      this.worker = null;
    }
    if (this.worker) {
      this.worker.onmessage = (e) => this.receive(e.data);
      // A worker that dies answers nothing more; whatever is waiting renders on the UI thread.
      this.worker.onerror = () => {
        for (const p of this.pending.values()) p.resolve(null);
        this.pending.clear();
      };
    }
    return this.worker;
  }

  private receive(data: unknown): void {
    if (!data || typeof data !== 'object') return;
    const { id, html } = data as { id?: unknown; html?: unknown };
    if (typeof id !== 'number') return;
    const entry = this.pending.get(id);
    if (!entry) return;
    this.pending.delete(id);
    entry.resolve(typeof html === 'string' ? html : null);
  }
}
