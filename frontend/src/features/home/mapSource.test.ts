import { describe, expect, it } from 'vitest';
import { extractLinks } from '../../base/markdown/links';
import type { IndexLinkGraph, NoteFile, NoteMeta } from '../../base/model';
import { buildNoteGraph, buildNoteGraphFromLinks } from './graph';
import { loadLinkedNotes, loadNoteGraph, MAP_READ_STEP, type MapSourceServices } from './mapSource';

interface FixtureNote {
  path: string;
  text: string;
  mtime: number;
  /** What the index holds for it: the text it was indexed from and that time; none when never indexed. */
  indexed?: { text: string; mtime: number };
  unreadable?: boolean;
}

const base = (path: string) => path.slice(path.lastIndexOf('/') + 1);

// Two library folders; links across them, aliases, headings, case, Markdown links, links to missing
// notes, a link with a folder in it, a link in code, two notes of one name, an edit the index has
// not seen, a note it never saw, a note it still holds that is gone, and a note that cannot be read.
const LIBRARY: FixtureNote[] = [
  {
    path: '/lib/a/Hub.md',
    text: '[[Spoke]] [[spoke|An alias]] [[Missing note]] [x](Other.md) [[b-note]] [[sub/Deep]]\n```\n[[Code only]]\n```\n',
    mtime: 10,
  },
  { path: '/lib/a/Spoke.md', text: '[[Hub#Section]] [[Hub]] [[Nowhere|alias]]', mtime: 11 },
  { path: '/lib/a/Other.markdown', text: '[[HUB]] ![pic](Spoke.md) [web](https://example.org/Hub.md)', mtime: 12 },
  { path: '/lib/a/Edited.md', text: '[[Spoke]] [[b-note|B]]', mtime: 20, indexed: { text: '[[Hub]]', mtime: 13 } },
  { path: '/lib/a/New.md', text: '[[Hub]] [[Other]]', mtime: 21, indexed: undefined },
  { path: '/lib/a/Broken.md', text: '[[Hub]]', mtime: 22, unreadable: true },
  { path: '/lib/b/b-note.md', text: '[[Hub]] [[Other]] [[Edited]]', mtime: 14 },
  { path: '/lib/b/Spoke.md', text: 'alone', mtime: 15 },
  { path: '/lib/b/Self.md', text: '[[Self]] [[hub]]', mtime: 16 },
];
const GONE = { path: '/lib/a/Gone.md', text: '[[Hub]] [[Spoke]]', mtime: 9 };

function indexedState(n: FixtureNote): { text: string; mtime: number } | undefined {
  if ('indexed' in n) return n.indexed;
  return n.unreadable ? undefined : { text: n.text, mtime: n.mtime };
}

function services(notes: FixtureNote[], o: { brokenIndex?: string[] } = {}) {
  const reads: string[] = [];
  const held = [...notes.map((n) => ({ path: n.path, state: indexedState(n) })), { path: GONE.path, state: GONE }];
  const s: MapSourceServices = {
    listMeta: async (root) =>
      notes.filter((n) => n.path.startsWith(root + '/')).map((n): NoteMeta => ({ path: n.path, name: base(n.path), modified_ms: n.mtime })),
    linkGraph: async (prefix) => {
      if (o.brokenIndex?.some((root) => prefix.startsWith(root))) throw new Error('database is locked');
      const g: IndexLinkGraph = { paths: [], mtimes: [], sources: [], targets: [] };
      for (const h of held) {
        if (!h.state || !h.path.startsWith(prefix)) continue;
        const at = g.paths.push(h.path) - 1;
        g.mtimes.push(h.state.mtime);
        for (const t of extractLinks(h.state.text)) {
          g.sources.push(at);
          g.targets.push(t);
        }
      }
      return g;
    },
    readFiles: async (paths) => {
      reads.push(...paths);
      return notes
        .filter((n) => paths.includes(n.path) && !n.unreadable)
        .map((n): NoteFile => ({ path: n.path, name: base(n.path), content: n.text }));
    },
  };
  return { s, reads };
}

// The map as it was built before: every readable note's text, parsed in the page.
const fromText = (notes: FixtureNote[]) =>
  buildNoteGraph(notes.filter((n) => !n.unreadable).map((n) => ({ path: n.path, name: base(n.path), content: n.text })));

describe('the note map read from the index', () => {
  it.each([
    { what: 'an index that holds the library', broken: [] },
    { what: 'one folder whose index cannot be read', broken: ['/lib/b'] },
    { what: 'no readable index at all', broken: ['/lib/a', '/lib/b'] },
  ])('draws the same nodes and links as the notes’ text: $what', async ({ broken }) => {
    const { s, reads } = services(LIBRARY, { brokenIndex: broken });
    const graph = await loadNoteGraph(['/lib/a', '/lib/b'], s);
    expect(graph).toEqual(fromText(LIBRARY));
    // Only what the index could not vouch for was read.
    const expected = LIBRARY.filter(
      (n) => broken.some((root) => n.path.startsWith(root + '/')) || indexedState(n)?.mtime !== n.mtime,
    ).map((n) => n.path);
    expect(reads.sort()).toEqual(expected.sort());
  });

  it('leaves out what was deleted and keeps links to missing notes out, cross-folder links in', async () => {
    const { s } = services(LIBRARY);
    const graph = await loadNoteGraph(['/lib/a', '/lib/b'], s);
    const ids = graph.nodes.map((n) => n.id);
    expect(ids).not.toContain(GONE.path);
    expect(ids).not.toContain('/lib/a/Broken.md');
    const edges = graph.edges.map((e) => `${base(e.source)}>${base(e.target)}`);
    // The second "Spoke" (in /lib/b) is the one a name resolves to; the edited note's new links count.
    expect(edges).toEqual(
      expect.arrayContaining(['Hub.md>Spoke.md', 'Hub.md>b-note.md', 'Edited.md>b-note.md', 'b-note.md>Other.markdown']),
    );
    expect(graph.edges.find((e) => e.source === '/lib/a/Hub.md' && base(e.target) === 'Spoke.md')?.target).toBe('/lib/b/Spoke.md');
    expect(edges).not.toContain('Edited.md>Hub.md');
    expect(edges).not.toContain('Self.md>Self.md');
  });

  it('reads a library the index has never seen in steps', async () => {
    const many: FixtureNote[] = Array.from({ length: MAP_READ_STEP + 5 }, (_, i) => ({
      path: `/big/n${i}.md`,
      text: `[[n${(i + 1) % (MAP_READ_STEP + 5)}]]`,
      mtime: 1,
      indexed: undefined,
    }));
    const calls: number[] = [];
    const { s } = services(many);
    const read = s.readFiles;
    s.readFiles = (paths) => (calls.push(paths.length), read(paths));
    const graph = buildNoteGraphFromLinks(await loadLinkedNotes('/big', s));
    expect(calls).toEqual([MAP_READ_STEP, 5]);
    expect(graph.edges).toHaveLength(many.length);
  });
});
