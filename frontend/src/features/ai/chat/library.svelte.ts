// The library scope's index: the search model, the indexed counts, and indexing runs the user
// can cancel.
import { errorText } from '../../../base/bridge';
import {
  EMBEDDING_TIER,
  MODELS_CHANGED_EVENT,
  dispatch,
  downloadModel,
  embeddingModelPath,
  embeddingModelState,
  indexVault,
  isCancelError,
  ragClear,
  ragStatus,
} from '../index';
import { engine } from '../../../base/bridge/clients';

export interface IndexingRun {
  done: number;
  total: number | null;
  cancelling: boolean;
  abort: AbortController;
}

export class LibraryIndex {
  searchModel = $state<'installed' | 'absent' | 'unknown'>('unknown');
  embedPath = $state<string | null>(null);
  counts = $state({ chunks: 0, docs: 0 });
  indexing = $state<IndexingRun | null>(null);
  embedProgress = $state<number | null>(null);
  error = $state('');

  /** `folders` are read when a run starts, so a run covers the folders of that moment. */
  constructor(private readonly folders: () => string[]) {}

  async refresh(): Promise<void> {
    this.searchModel = await embeddingModelState();
    this.embedPath = this.searchModel === 'installed' ? await embeddingModelPath() : null;
    try {
      this.counts = await ragStatus();
    } catch (e) {
      console.error('Index counts failed:', e);
    }
  }

  /** Entering the library scope warms the search model and brings the index up to date. */
  async enter(): Promise<void> {
    await this.refresh();
    if (this.searchModel !== 'installed' || !this.embedPath) return;
    void engine.embed(this.embedPath, ['warm']).catch(() => {});
    if (this.folders().length && !this.indexing) void this.run();
  }

  async run(): Promise<void> {
    if (!this.embedPath || this.indexing) return;
    this.error = '';
    const abort = new AbortController();
    this.indexing = { done: 0, total: null, cancelling: false, abort };
    try {
      const result = await indexVault(
        this.folders(),
        this.embedPath,
        (done, total) => {
          if (this.indexing) this.indexing = { ...this.indexing, done, total };
        },
        abort.signal,
      );
      this.counts = { chunks: result.chunks, docs: result.docs };
    } catch (e) {
      this.error = `Couldn't index your notes.\n\n${errorText(e)}`;
    } finally {
      this.indexing = null;
    }
  }

  cancel(): void {
    if (!this.indexing) return;
    this.indexing.abort.abort();
    this.indexing = { ...this.indexing, cancelling: true };
  }

  async clear(): Promise<void> {
    try {
      await ragClear();
      this.counts = { chunks: 0, docs: 0 };
    } catch (e) {
      this.error = `Couldn't clear the notes index.\n\n${errorText(e)}`;
    }
  }

  async downloadSearchModel(): Promise<void> {
    this.error = '';
    this.embedProgress = 0;
    try {
      await downloadModel(EMBEDDING_TIER, (p) => (this.embedProgress = p.percent));
      await this.refresh();
      dispatch(MODELS_CHANGED_EVENT);
      if (this.folders().length) void this.run();
    } catch (e) {
      if (!isCancelError(e)) this.error = `Couldn't download the embedding model.\n\n${errorText(e)}`;
    } finally {
      this.embedProgress = null;
    }
  }
}
