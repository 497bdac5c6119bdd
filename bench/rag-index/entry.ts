// Runs inside the benchmark page: the real semantic-index client and bridge, nothing else.
import { chunkNote, indexVault } from '../../frontend/src/features/ai/semantic';

export async function run(roots: string[], modelPath: string): Promise<{ ms: number; chunks: number; docs: number; skipped: number }> {
  const t0 = performance.now();
  const r = await indexVault(roots, modelPath);
  return { ms: performance.now() - t0, chunks: r.chunks, docs: r.docs, skipped: r.skipped.length };
}

export { chunkNote };
