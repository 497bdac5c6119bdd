// The workspace root with its real parts and the real indexer, against a small back end in
// memory: what a save or a rename sends to the note index.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const disk = new Map<string, string>();
const calls: { name: string; args: Record<string, unknown> }[] = [];
let saveAnswer: string | null = null;
/** While set, a second read of the same file waits for it (a buffer still opening on a busy machine). */
let slowSecondRead: Promise<void> | null = null;
const readsOf = new Map<string, number>();

vi.mock('../../base/bridge', () => ({
  // The indexer sends a batch its workers encoded in UTF-8: the same call with its arguments parsed.
  invokeEncoded: async (name: string, argsJson: readonly Uint8Array[]) => {
    const { invoke } = await import('../../base/bridge');
    const text = argsJson.map((piece) => new TextDecoder().decode(piece)).join('');
    return invoke(name, JSON.parse(text) as Record<string, unknown>);
  },
  errorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
  listenEvent: async () => () => {},
  homeDir: async () => '/home/u',
  openDialog: async () => null,
  saveDialog: async () => saveAnswer,
  invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    const path = args.path as string;
    switch (name) {
      case 'canonicalize_path':
        return path;
      case 'read_file': {
        const reads = (readsOf.get(path) ?? 0) + 1;
        readsOf.set(path, reads);
        if (reads === 2 && slowSecondRead) await slowSecondRead;
        if (!disk.has(path)) throw 'That file could not be found.';
        return disk.get(path);
      }
      case 'read_markdown_files':
        return (args.paths as string[]).map((p) => ({ path: p, name: p.split('/').pop(), content: disk.get(p) ?? '' }));
      case 'save_file':
        disk.set(path, args.content as string);
        return null;
      case 'save_file_atomic':
        if (args.expected !== undefined && args.expected !== null && disk.get(path) !== args.expected) throw 'CONFLICT_ON_DISK: changed';
        disk.set(path, args.content as string);
        return null;
      case 'rename_path': {
        const [from, to] = [args.from as string, args.to as string];
        for (const [p, text] of [...disk]) {
          if (p !== from && !p.startsWith(`${from}/`)) continue;
          disk.delete(p);
          disk.set(to + p.slice(from.length), text);
        }
        return null;
      }
      case 'list_markdown_meta':
        return [...disk.keys()].filter((p) => p.startsWith(`${args.root as string}/`)).map((p) => ({ path: p, name: p, modified_ms: 1 }));
      case 'read_dir':
      case 'list_markdown_hashes':
      case 'index_note_mtimes':
        return [];
      default:
        return null;
    }
  }),
}));

const { WorkspaceRoot } = await import('./root.svelte');
const { attachIndexer } = await import('../knowledge/attach');
const { renameEntry } = await import('../../shell/sidebar/fileOps');
const { cancelIndexUpdated } = await import('../knowledge/indexEvents');
const { dialogStore, answer } = await import('../../base/dialogs/service');
const { get } = await import('svelte/store');
const { MIGRATION_FAILED, PURGE_FAILED, SNAPSHOT_OPEN_FAILED, SNAPSHOT_SAVE_FAILED, DB_LOAD_FAILED } = await import('./versions.svelte');

const INDEX_WRITES = ['index_upsert', 'index_upsert_batch', 'index_remove', 'index_remove_prefix', 'index_set_tasks'];

/** The index writes sent so far, by command. */
function indexWrites(): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const { name, args } of calls) {
    if (!INDEX_WRITES.includes(name)) continue;
    const payload = args.payload as { note: { path: string } } | undefined;
    (out[name] ??= []).push(payload?.note.path ?? (args.path as string) ?? (args.prefix as string) ?? '');
  }
  return out;
}

/** Lets every call already under way settle (the Explorer's rename tells the index in the background). */
async function settled(): Promise<void> {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}

type Parts = ConstructorParameters<typeof WorkspaceRoot>[0];
type ImportHost = Parameters<Parts['importDocument']>[1];

/** Stand-ins for the features' parts, recording what the root asks of them. */
function standInParts() {
  const imports: { path: string; consent: boolean; host: ImportHost }[] = [];
  const studyRebuilds: { restored: boolean }[] = [];
  const parts: Parts = {
    knowledge: () => ({ parkThought: async () => false }),
    sync: null,
    rebuildStudy: async () => void studyRebuilds.push({ restored: root.restored }),
    importDocument: async (path, host, consent) => void imports.push({ path, consent, host }),
  };
  return { parts, imports, studyRebuilds };
}

let root: InstanceType<typeof WorkspaceRoot>;
let standIns: ReturnType<typeof standInParts>;
beforeEach(() => {
  disk.clear();
  calls.length = 0;
  saveAnswer = null;
  localStorage.clear();
  disk.set('/lib/a.md', '# A\n');
  standIns = standInParts();
  root = new WorkspaceRoot(standIns.parts);
  attachIndexer(root.hooks, () => root.tree);
});

describe('the parts the shell hands in', () => {
  it('the knowledge actions are built over the root that holds them', () => {
    let builtOver: unknown = null;
    const knowledge = { parkThought: async () => true };
    const own = new WorkspaceRoot({ ...standIns.parts, knowledge: (r) => ((builtOver = r), knowledge) });
    expect(builtOver).toBe(own);
    expect(own.knowledge).toBe(knowledge);
    own.destroy();
  });

  it.each([
    ['a document opened by path asks first', '/lib/report.docx', async () => root.openPath('/lib/report.docx'), true],
    ['a file handed in by the system asks first', '/lib/slides.pptx', async () => root.openIncoming('/lib/slides.pptx'), true],
    ['converting the previewed document does not ask again', '/lib/report.docx', async () => root.importDocument('/lib/report.docx', false), false],
  ])('%s: the handed-in importer converts it', async (_case, path, act, consent) => {
    await act();
    expect(standIns.imports.map((i) => ({ path: i.path, consent: i.consent }))).toEqual([{ path, consent }]);
    expect(root.tabs).toEqual([]);
  });

  it("the importer's host opens what it made through the root", async () => {
    await root.importDocument('/lib/report.docx', false);
    const host = standIns.imports[0]!.host;
    await host.openNote('/lib/a.md');
    host.openPreview('/lib/report.docx');
    expect(root.tabs.map((t) => [t.kind, t.path])).toEqual([
      ['note', '/lib/a.md'],
      ['preview', '/lib/report.docx'],
    ]);
  });

  it('the study data are rebuilt once the start-up scan is done', async () => {
    await root.start();
    await settled();
    expect(standIns.studyRebuilds).toEqual([{ restored: true }]);
  });
});
afterEach(() => {
  root.destroy();
  cancelIndexUpdated();
});

describe('writes reach the note index exactly once', () => {
  it.each([
    ['an open note', '/lib/a.md', async () => root.openPath('/lib/a.md')],
    ['an untitled note, under the name chosen in the dialog', '/lib/fresh.md', async () => {
      await root.newNote();
      saveAnswer = '/lib/fresh';
    }],
  ])('a save of %s: one upsert and one task update, for the file written', async (_case, file, prepare) => {
    await prepare();
    root.localEditActive('# A\n- [ ] call Ann\n');
    calls.length = 0;
    await root.saveActive();
    await settled();
    expect(disk.get(file)).toBe('# A\n- [ ] call Ann\n');
    expect(indexWrites()).toEqual({ index_upsert: [file], index_set_tasks: [file] });
  });

  it('a rename in the Explorer with the note open: the old path leaves once, the new one arrives once', async () => {
    await root.openPath('/lib/a.md');
    calls.length = 0;
    const done = await renameEntry({ name: 'a.md', path: '/lib/a.md', is_dir: false }, 'b.md');
    expect(done).toEqual({ from: '/lib/a.md', to: '/lib/b.md' });
    await root.onRenamed({ from: '/lib/a.md', to: '/lib/b.md', isDir: false });
    await settled();
    expect(root.activeTab?.path).toBe('/lib/b.md');
    expect(indexWrites()).toEqual({ index_remove: ['/lib/a.md'], index_upsert: ['/lib/b.md'], index_set_tasks: ['/lib/b.md'] });
  });

  it('a folder rename: one prefix removal and one batch for the folder\'s notes', async () => {
    disk.set('/lib/d/x.md', '# X\n');
    const done = await renameEntry({ name: 'd', path: '/lib/d', is_dir: true }, 'e');
    expect(done).toEqual({ from: '/lib/d', to: '/lib/e' });
    await root.onRenamed({ from: '/lib/d', to: '/lib/e', isDir: true });
    await settled();
    expect(indexWrites()).toEqual({ index_remove_prefix: ['/lib/d'], index_upsert_batch: [''] });
    const batch = calls.find((c) => c.name === 'index_upsert_batch')?.args.payloads as { note: { path: string } }[];
    expect(batch.map((p) => p.note.path)).toEqual(['/lib/e/x.md']);
  });
});

describe('a change on disk while an editor holds back an edit', () => {
  it('the edit reaches the buffer first, and the disk text waits for review instead of replacing it', async () => {
    await root.openPath('/lib/a.md');
    const tab = root.activeTab!;
    // The Visual Editor writes an edit back only after a quiet moment, or when asked to.
    let held: string | null = '# A, as I typed it\n';
    const editors = {
      flush: () => {
        if (held !== null) root.localEditTab(tab.id, held);
        held = null;
      },
      capture: () => null,
      restore: () => {},
      drop: () => {},
    };
    root.attachEditors(editors);
    disk.set('/lib/a.md', '# A, as another program wrote it\n');
    await root.bufferPart.contentChanged('/lib/a.md');
    const buffer = root.bufferOf(tab.id)!;
    expect(buffer.current).toBe('# A, as I typed it\n');
    expect(buffer.pending.map((p) => p.theirs)).toEqual(['# A, as another program wrote it\n']);
    root.detachEditors(editors);
  });
});

describe('typing before the note\'s buffer has opened', () => {
  it('the typed text becomes an edit of the file instead of being replaced by it', async () => {
    disk.set('/lib/slow.md', '# Slow\n');
    readsOf.clear();
    let release = () => {};
    slowSecondRead = new Promise<void>((r) => (release = r));
    const opening = root.openPath('/lib/slow.md');
    await vi.waitFor(() => expect(root.activeTab?.path).toBe('/lib/slow.md'));
    const tab = root.activeTab!;
    expect(root.bufferOf(tab.id)).toBeNull();
    root.localEditTab(tab.id, '# Slow\ntyped at once\n');
    release();
    await opening;
    slowSecondRead = null;
    await vi.waitFor(() => expect(root.bufferOf(tab.id)).not.toBeNull());
    expect(root.bufferOf(tab.id)!.current).toBe('# Slow\ntyped at once\n');
    expect(tab.content).toBe('# Slow\ntyped at once\n');
    expect(tab.isUnsaved).toBe(true);
    expect(disk.get('/lib/slow.md')).toBe('# Slow\n');
  });
});

describe('version history', () => {

  /** Starts the dialog's opening and answers the alert it shows, if any, with its text. */
  async function opening(): Promise<string | null> {
    const done = root.openVersionHistory();
    await settled();
    const shown = get(dialogStore);
    if (shown) answer(true);
    await done;
    return shown ? `${shown.title}: ${shown.message}` : null;
  }

  const statements: string[] = [];
  const recording = {
    select: async (query: string) => (statements.push(query), []),
    execute: async (query: string) => (statements.push(query), null),
  };

  it.each<[string, () => Promise<unknown>, string | null]>([
    ['an untitled note', async () => root.versions.load(async () => recording), 'Version History: Save the note first to start tracking versions.'],
    ['a database still opening', async () => void root.versions.load(() => new Promise(() => {})), 'Version History: Version history is still starting up. Try again in a moment.'],
    ['a database that failed to open', async () => root.versions.load(async () => Promise.reject(new Error('locked'))),
      'Version History: Version history is unavailable: its local database could not be opened.'],
  ])('%s: an alert instead of the dialog', async (name, load, expected) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await load();
    if (name === 'an untitled note') await root.newNote();
    else await root.openPath('/lib/a.md');
    expect(await opening()).toBe(expected);
    expect(root.versionDialog).toBeNull();
    if (name.includes('failed')) expect(errors).toHaveBeenCalledWith(DB_LOAD_FAILED, expect.any(Error));
    errors.mockRestore();
  });

  it('opens on the current note and its text; a restore is an unsaved edit that writes nothing', async () => {
    await root.versions.load(async () => recording);
    await root.openPath('/lib/a.md');
    root.localEditActive('# A, edited\n');
    expect(await opening()).toBeNull();
    expect(root.versionDialog).toMatchObject({ path: '/lib/a.md', text: '# A, edited\n' });
    root.restoreVersion('# A, long ago\n');
    expect(root.versionDialog).toBeNull();
    expect(root.activeTab?.content).toBe('# A, long ago\n');
    expect(root.activeTab?.isUnsaved).toBe(true);
    expect(disk.get('/lib/a.md')).toBe('# A\n');
  });

  it('every failure of the database is logged with its own text while open, save, rename and delete complete', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const broken = { select: async () => Promise.reject(new Error('disk I/O error')), execute: async () => Promise.reject(new Error('disk I/O error')) };
    await root.versions.load(async () => broken);
    await root.openPath('/lib/a.md');
    root.localEditActive('# A2\n');
    await root.saveActive();
    disk.set('/lib/b.md', disk.get('/lib/a.md')!);
    await root.onRenamed({ from: '/lib/a.md', to: '/lib/b.md', isDir: false });
    const deleting = root.requestDelete({ node: { path: '/lib/b.md', name: 'b.md', is_dir: false }, noteCount: -1, onConfirm: async () => true });
    await settled();
    expect(get(dialogStore)?.title).toBe('Delete Item');
    answer(true);
    await deleting;
    await root.versions.settled();
    expect(disk.get('/lib/a.md')).toBe('# A2\n');
    const logged = errors.mock.calls.map((c) => c[0]);
    for (const text of [SNAPSHOT_OPEN_FAILED, SNAPSHOT_SAVE_FAILED, MIGRATION_FAILED, PURGE_FAILED]) expect(logged).toContain(text);
    errors.mockRestore();
  });
});

describe('the window closing', () => {
  it('an edit the editor still holds back is in storage when the close path resolves, with no quiet moment', async () => {
    root.tabsPart.startStoring();
    await root.openPath('/lib/a.md');
    const tab = root.activeTab!;
    let held: string | null = '# A\ntyped just now\n';
    const editors = {
      flush: () => {
        if (held !== null) root.localEditTab(tab.id, held);
        held = null;
      },
      capture: () => null,
      restore: () => {},
      drop: () => {},
    };
    root.attachEditors(editors);
    await root.close();
    const stored = JSON.parse(localStorage.getItem('vellumly-tabs-state') ?? 'null') as { tabs: { id: string; content: string; isUnsaved: boolean }[] };
    const kept = stored.tabs.find((t) => t.id === tab.id);
    expect(kept?.content).toBe('# A\ntyped just now\n');
    expect(kept?.isUnsaved).toBe(true);
    expect(disk.get('/lib/a.md')).toBe('# A\n');
    root.detachEditors(editors);
  });
});
