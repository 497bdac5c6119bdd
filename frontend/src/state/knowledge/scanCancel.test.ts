// Removing a library folder while its first index runs: the scan stops before its next step, and
// the folder's rows are removed only after the store in flight has ended, so none of its notes is
// written back after the removal.
import { describe, expect, it, vi } from 'vitest';

const log: string[] = [];
let releaseFirstStore: () => void = () => {};

vi.mock('../../base/bridge/clients', () => {
  const paths = Array.from({ length: 1200 }, (_, i) => `/lib/n${i}.md`);
  return {
    files: {
      markdownMeta: async () => paths.map((path) => ({ path, name: path.slice(5), modified_ms: 1 })),
      readMany: async (asked: string[]) => {
        log.push(`read ${asked.length}`);
        return asked.map((path) => ({ path, name: path.slice(5), content: `# ${path}\n- [ ] task` }));
      },
    },
    noteIndex: {
      noteMtimes: async () => [],
      upsertBatchEncoded: async (json: Uint8Array) => {
        const notes = (JSON.parse(new TextDecoder().decode(json)) as unknown[]).length;
        log.push(`store ${notes}`);
        if (log.filter((l) => l.startsWith('store')).length === 1) await new Promise<void>((r) => (releaseFirstStore = r));
        log.push(`stored ${notes}`);
      },
      setTasksBatch: async (notes: unknown[]) => {
        log.push(`tasks ${notes.length}`);
      },
      setTasksBatchEncoded: async (notes: Uint8Array[]) => {
        log.push(`tasks ${notes.length}`);
      },
      removePrefix: async (prefix: string) => {
        log.push(`remove ${prefix}`);
      },
    },
    noteQueries: {},
  };
});

describe('removing a folder during its scan', () => {
  it('cancels the scan and removes the rows after the store in flight', async () => {
    const { removeFolderFromIndex, scanLibraryFolder, SCAN_FIRST_STEP_NOTES } = await import('./indexer');
    const scan = scanLibraryFolder('/lib', []);
    await vi.waitFor(() => expect(log).toContain(`store ${SCAN_FIRST_STEP_NOTES}`));
    const removal = removeFolderFromIndex('/lib');
    // The removal waits for the store under way (the order of the log below shows it).
    releaseFirstStore();
    await removal;
    expect(await scan).toMatchObject({ indexed: SCAN_FIRST_STEP_NOTES });
    const stores = log.filter((l) => /^store \d/.test(l));
    expect(stores).toEqual([`store ${SCAN_FIRST_STEP_NOTES}`]);
    // The stored notes' task rows went before the removal; nothing was written after it.
    expect(log.slice(log.indexOf(`stored ${SCAN_FIRST_STEP_NOTES}`))).toEqual([`stored ${SCAN_FIRST_STEP_NOTES}`, `tasks ${SCAN_FIRST_STEP_NOTES}`, 'remove /lib']);
  });
});
