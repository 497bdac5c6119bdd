// Where the note map gets its links: from the index, which already holds every note's link names,
// instead of reading and parsing the whole library in the page. A note the index has not seen at
// its current modification time (a first index still under way, an edit from outside) is read and
// parsed here, so the map is the same as one built from every note's text.
import { eachInSlices } from '../../state/frame/slices';
import { files, noteQueries } from '../../base/bridge/clients';
import { extractLinks } from '../../base/markdown/links';
import { folderPrefix, type IndexLinkGraph, type NoteFile, type NoteMeta } from '../../base/model';
import { acrossFolders } from '../../state/knowledge/noteSearch';
import { buildNoteGraphInSlices, type LinkedNote, type NoteGraph } from './graph';

export interface MapSourceServices {
  listMeta(root: string): Promise<NoteMeta[]>;
  linkGraph(prefix: string): Promise<IndexLinkGraph>;
  readFiles(paths: string[]): Promise<NoteFile[]>;
}

export const backendMapSource: MapSourceServices = {
  listMeta: files.markdownMeta,
  linkGraph: noteQueries.linkedNotes,
  readFiles: files.readMany,
};

/** Notes read per call when the index is behind. */
export const MAP_READ_STEP = 1000;

const EMPTY: IndexLinkGraph = { paths: [], mtimes: [], sources: [], targets: [] };

/**
 * The notes of one library folder with their link names, in the folder walk's order. An index
 * that cannot be read only means every note is read instead.
 */
export async function loadLinkedNotes(root: string, s: MapSourceServices = backendMapSource): Promise<LinkedNote[]> {
  const [listed, indexed] = await Promise.all([s.listMeta(root), s.linkGraph(folderPrefix(root)).catch(() => EMPTY)]);
  const at = new Map<string, number>();
  indexed.paths.forEach((path, i) => at.set(path, i));
  const linksOf: string[][] = indexed.paths.map(() => []);
  for (let i = 0; i < indexed.sources.length; i++) linksOf[indexed.sources[i]!]?.push(indexed.targets[i]!);

  const fresh = new Map<string, readonly string[]>();
  const stale: string[] = [];
  for (const m of listed) {
    const i = at.get(m.path);
    if (i !== undefined && indexed.mtimes[i] === m.modified_ms) fresh.set(m.path, linksOf[i]!);
    else stale.push(m.path);
  }
  // A note that cannot be read (or is not UTF-8) is left out, as the index leaves it out.
  for (let i = 0; i < stale.length; i += MAP_READ_STEP) {
    const read = await s.readFiles(stale.slice(i, i + MAP_READ_STEP));
    await eachInSlices(read.length, (from, to) => {
      for (const f of read.slice(from, to)) fresh.set(f.path, extractLinks(f.content));
    });
  }
  const out: LinkedNote[] = [];
  for (const m of listed) {
    const links = fresh.get(m.path);
    if (links) out.push({ name: m.name, path: m.path, links });
  }
  return out;
}

/**
 * The map's graph over every library folder, built in slices; a folder that fails is left out
 * unless all do.
 */
export async function loadNoteGraph(folders: readonly string[], s: MapSourceServices = backendMapSource): Promise<NoteGraph> {
  return buildNoteGraphInSlices(await acrossFolders(folders, (root) => loadLinkedNotes(root, s)));
}
