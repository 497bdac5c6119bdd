import { describe, expect, it } from 'vitest';
import {
  displayOrder,
  dropIndex,
  dropIndicatorAt,
  filterTabs,
  isInboxPath,
  loadTabsState,
  makeTab,
  normaliseTabs,
  reorder,
  sameTabViews,
  serializeTabsState,
  tabIcon,
  tabTitle,
  tabView,
  togglePin,
  type Tab,
} from './tabs';

const stored = (tabs: unknown[], activeTabId: unknown = null) => JSON.stringify({ activeTabId, tabs });

describe('loading the stored tabs', () => {
  it.each([
    ['nothing stored', null],
    ['not JSON', '{tabs:'],
    ['an array', '[]'],
    ['tabs that are not a list', '{"tabs":{"id":"a"}}'],
    ['no entry with a string id', stored([1, 'a', null, { id: 7 }, { name: 'x' }])],
    ['an empty list', stored([])],
  ])('restores nothing from %s', (_, raw) => {
    expect(loadTabsState(raw)).toBeNull();
  });

  it('reads each field by its own rule', () => {
    const loaded = loadTabsState(
      stored([
        { id: 'a', kind: 'spreadsheet', path: 'a.md', name: 'a.md', content: 'x', savedContent: 'x', isUnsaved: 'yes', mode: 'visual' },
        { id: 'b', kind: 'study', deckId: 4, aidType: 'mcq', name: 'Deck', content: 'leaked', savedContent: 'leaked', isUnsaved: true },
        { id: 'c', kind: 'note', path: 5, name: null, content: 9, isUnsaved: true, mode: 'slides', pinned: 'true' },
        { id: 'd', kind: 'view', viewId: '3', aidType: 'quiz', pinned: true },
        { id: 'e', kind: 'canvas', path: '/w/x.canvas', name: 'x.canvas', canonicalPath: '/real/x.canvas' },
      ]),
    )!;
    expect(loaded.tabs).toEqual<Tab[]>([
      { id: 'a', kind: 'note', path: 'a.md', name: 'a.md', content: 'x', savedContent: 'x', isUnsaved: false, mode: 'visual' },
      { id: 'b', kind: 'study', path: null, name: 'Deck', content: '', savedContent: '', isUnsaved: false, deckId: 4, aidType: 'mcq' },
      { id: 'c', kind: 'note', path: null, name: 'Untitled', content: '', savedContent: '', isUnsaved: true },
      { id: 'd', kind: 'view', path: null, name: 'Untitled', content: '', savedContent: '', isUnsaved: false, pinned: true },
      { id: 'e', kind: 'canvas', path: '/w/x.canvas', name: 'x.canvas', content: '', savedContent: '', isUnsaved: false },
    ]);
  });

  it('keeps only the sound parts of a note tab editor state', () => {
    const loaded = loadTabsState(
      stored([
        { id: 'full', editorState: { cm: { anchor: 1, head: 2, scrollTop: 30 }, tiptap: { from: 0, to: 0, scrollTop: 0 }, previewScrollTop: 12 } },
        { id: 'part', editorState: { cm: { anchor: -1, head: 2, scrollTop: 0 }, tiptap: { from: 3, to: 4, scrollTop: 5 }, previewScrollTop: 1.5 } },
        { id: 'none', editorState: { cm: { anchor: 1, head: 2 }, tiptap: 'x', previewScrollTop: '4' } },
        { id: 'screen', kind: 'home', editorState: { previewScrollTop: 4 } },
      ]),
    )!;
    expect(loaded.editorStates).toEqual({
      full: { cm: { anchor: 1, head: 2, scrollTop: 30 }, tiptap: { from: 0, to: 0, scrollTop: 0 }, previewScrollTop: 12 },
      part: { tiptap: { from: 3, to: 4, scrollTop: 5 } },
    });
  });

  it.each([
    ['names a surviving tab', 'b', 'b'],
    ['names a dropped entry', 'gone', 'a'],
    ['is missing', undefined, 'a'],
    ['is not a string', 2, 'a'],
  ])('takes the active tab it %s, else the first tab', (_, active, expected) => {
    expect(loadTabsState(stored([{ id: 'a' }, { id: 'b' }, { name: 'no id' }], active))!.activeTabId).toBe(expected);
  });

  it('keeps the first of two entries with one id', () => {
    const loaded = loadTabsState(stored([{ id: 'a', name: 'first' }, { id: 'a', name: 'second' }]))!;
    expect(loaded.tabs.map((t) => t.name)).toEqual(['first']);
  });
});

describe('storing the tabs', () => {
  it('stores screens without text or mode, notes with their editor state, and never a canonical path', () => {
    const note: Tab = { ...makeTab('note', 'a.md', { path: '/w/a.md', content: 'new', savedContent: 'old', isUnsaved: true, mode: 'split' }), id: 'n' };
    const canvas: Tab = { ...makeTab('canvas', 'x.canvas', { path: '/w/x.canvas', canonicalPath: '/real/x.canvas', mode: 'viewer' }), id: 'c' };
    const study: Tab = { ...makeTab('study', 'Deck', { deckId: 2, aidType: 'flashcard' }), id: 's', content: 'stray', isUnsaved: true };
    const raw = serializeTabsState([note, canvas, study], 'c', { n: { cm: { anchor: 3, head: 3, scrollTop: 40 } }, c: { previewScrollTop: 9 } });
    expect(JSON.parse(raw)).toEqual({
      activeTabId: 'c',
      tabs: [
        { id: 'n', kind: 'note', path: '/w/a.md', name: 'a.md', content: 'new', savedContent: 'old', isUnsaved: true, mode: 'split', editorState: { cm: { anchor: 3, head: 3, scrollTop: 40 } } },
        { id: 'c', kind: 'canvas', path: '/w/x.canvas', name: 'x.canvas', content: '', savedContent: '', isUnsaved: false },
        { id: 's', kind: 'study', path: null, name: 'Deck', content: '', savedContent: '', isUnsaved: false, deckId: 2, aidType: 'flashcard' },
      ],
    });
    const back = loadTabsState(raw)!;
    expect(back.tabs[0]).toEqual({ ...note });
    expect(back.editorStates).toEqual({ n: { cm: { anchor: 3, head: 3, scrollTop: 40 } } });
    expect(serializeTabsState([note], 'n', new Map([['n', { previewScrollTop: 2 }]]))).toContain('"editorState":{"previewScrollTop":2}');
  });

  it('gives every new tab its own id and screens no text', () => {
    const a = makeTab('home', 'Home', { content: 'ignored' });
    const b = makeTab('home', 'Home');
    expect(a.id).not.toBe(b.id);
    expect(a).toMatchObject({ path: null, content: '', savedContent: '', isUnsaved: false });
  });
});

type T = { id: string; kind: string; pinned?: boolean };
const list = (layout: string): T[] =>
  layout.split(' ').map((s) => ({ id: s.replace('*', ''), kind: s.startsWith('H') ? 'home' : 'note', ...(s.endsWith('*') ? { pinned: true } : {}) }));
const ids = (tabs: T[]) => tabs.map((t) => `${t.id}${t.pinned ? '*' : ''}`).join(' ');

describe('tab order', () => {
  it.each([
    ['a b* H c d*', 'H b* d* a c'],
    ['a b c', 'a b c'],
    ['H a*', 'H a*'],
  ])('normalises %s to %s', (input, expected) => {
    expect(ids(normaliseTabs(list(input)))).toBe(expected);
  });

  it.each([
    ['H a b* c*', 'H b* c* a'], // a leading Home tab stays first
    ['a H b*', 'b* a H'],
    ['H* a b*', 'H* b* a'],
  ])('shows %s as %s', (input, expected) => {
    expect(ids(displayOrder(list(input)))).toBe(expected);
  });
});

describe('pinning', () => {
  it.each([
    ['the third of five unpinned tabs moves to the front', 'a b c d e', 'c', 'c* a b d e'],
    ['a pinned tab becomes the last pinned one', 'a* b* c d', 'd', 'a* b* d* c'],
    ['unpinning moves behind the remaining pinned tabs', 'c* a* b* d e', 'c', 'a* b* c d e'],
    ['a leading Home tab stays first', 'H a b c', 'c', 'H c* a b'],
    ['unpinning behind a leading Home tab', 'H a* b* c', 'a', 'H b* a c'],
    ['an unknown id changes nothing', 'a b', 'x', 'a b'],
  ])('%s', (_, input, id, expected) => {
    expect(ids(togglePin(list(input), id))).toBe(expected);
  });

  it('keeps the tab object, so a reference held elsewhere sees the change', () => {
    const tabs = list('a b');
    const b = tabs[1]!;
    const result = togglePin(tabs, 'b');
    expect(result[0]).toBe(b);
    expect(b.pinned).toBe(true);
    b.id = 'renamed';
    expect(ids(result)).toBe('renamed* a');
  });
});

describe('dragging tabs', () => {
  it.each([
    ['an unpinned tab dropped onto the pinned group lands after the last pinned', 'a* b* c d e', 4, 0, 'a* b* e c d'],
    ['the same behind a leading Home tab', 'H a* b* c d', 4, 0, 'H a* b* d c'],
    ['a pinned tab stays inside the pinned group', 'a* b* c d', 0, 3, 'b* a* c d'],
    ['a pinned tab cannot pass a leading Home tab', 'H a* b* c', 2, 0, 'H b* a* c'],
    ['an unpinned tab moves freely among unpinned ones', 'a* b c d', 1, 3, 'a* c d b'],
    ['a target past the end lands last', 'a b c', 0, 99, 'b c a'],
    ['an out-of-range source does nothing', 'a b c', 5, 0, 'a b c'],
    ['a negative source does nothing', 'a b c', -1, 0, 'a b c'],
  ])('%s', (_, input, from, to, expected) => {
    expect(ids(reorder(list(input), from, to))).toBe(expected);
  });

  it('counts the other tabs whose centre lies at or left of the pointer', () => {
    expect([0, 50, 100, 150, 151, 400].map((x) => dropIndex([50, 150, 250], x))).toEqual([0, 1, 1, 2, 2, 3]);
  });

  it.each([
    [3, 1, 4, 1], // moving left: before the tab at the target
    [1, 2, 4, 3], // moving right: one further on
    [1, 3, 4, 4], // past the last tab: at the end
    [2, 2, 4, 3],
  ])('dragging %i to %i of %i tabs shows the indicator before %i', (from, to, count, at) => {
    expect(dropIndicatorAt(from, to, count)).toBe(at);
  });
});

describe('what the tab bar shows', () => {
  const note = (name: string, path: string | null, content = '') => makeTab('note', name, { path, content });

  it.each([
    ['/w/Vellumly/Inbox/inbox.md', true],
    ['C:\\Users\\me\\Vellumly\\INBOX\\Inbox.md', true],
    ['inbox/inbox.md', true],
    ['/w/myinbox/inbox.md', false],
    ['/w/Inbox/inbox.md.bak', false],
    [null, false],
  ])('the inbox note is recognised at %s: %s', (path, expected) => {
    expect(isInboxPath(path)).toBe(expected);
  });

  it('marks boards, the inbox and pending review', () => {
    expect(tabView(note('kanban.md', '/w/kanban.md'), true)).toMatchObject({ board: true, inbox: false, pending: true });
    expect(tabView(note('plan.txt', '/w/plan.txt', '---\nkanban: true\n---\n'))).toMatchObject({ board: false });
    expect(tabView(note('inbox.md', '/v/Inbox/inbox.md'))).toMatchObject({ board: false, inbox: true, pending: false });
    expect(tabView(makeTab('canvas', 'kanban.md', { path: '/w/kanban.md' }))).toMatchObject({ board: false });
  });

  it.each([
    [{ kind: 'study', aidType: 'mcq' }, 'mcq'],
    [{ kind: 'study', aidType: 'flashcard' }, 'flashcard'],
    [{ kind: 'home' }, 'home'],
    [{ kind: 'planner' }, 'planner'],
    [{ kind: 'canvas' }, 'canvas'],
    [{ kind: 'preview' }, null],
    [{ kind: 'note', board: true, name: 'FAQ - x' }, 'board'],
    [{ kind: 'note', inbox: true }, 'inbox'],
    [{ kind: 'note', name: 'Podcast Script - Rivers' }, 'mic'],
    [{ kind: 'note', name: 'FAQ - Rivers' }, 'help'],
    [{ kind: 'note', name: 'FAQ -Rivers' }, null],
    [{ kind: 'note', name: 'notes.md' }, null],
  ] as const)('%j has the icon %s', (fields, icon) => {
    expect(tabIcon({ name: '', board: false, inbox: false, ...fields })).toBe(icon);
  });

  it('a keystroke that changes nothing the strip shows keeps the strip as it is', () => {
    const a = note('a.md', '/w/a.md', 'one');
    const b = note('b.md', '/w/b.md');
    const before = [tabView(a), tabView(b)];
    a.content = 'one and more';
    expect(sameTabViews(before, [tabView(a), tabView(b)])).toBe(true);
    a.isUnsaved = true;
    expect(sameTabViews(before, [tabView(a), tabView(b)])).toBe(false);
    a.isUnsaved = false;
    b.pinned = true;
    expect(sameTabViews(before, [tabView(a), tabView(b)])).toBe(false);
    expect(sameTabViews(before, [tabView(b), tabView(a)])).toBe(false);
    expect(sameTabViews(before, [tabView(a)])).toBe(false);
  });

  it('titles an unsaved tab', () => {
    expect(tabTitle({ name: 'a.md', isUnsaved: true })).toBe('a.md (unsaved changes)');
    expect(tabTitle({ name: 'a.md', isUnsaved: false })).toBe('a.md');
  });

  it('finds tabs without a name by "untitled"', () => {
    const tabs = [{ name: '' }, { name: 'Untitled' }, { name: 'Notes' }, { name: 'untitled draft.md' }];
    expect(filterTabs(tabs, 'untitled')).toEqual([tabs[0], tabs[1], tabs[3]]);
    expect(filterTabs(tabs, 'NOTES')).toEqual([tabs[2]]);
    expect(filterTabs(tabs, '')).toEqual(tabs);
  });
});
