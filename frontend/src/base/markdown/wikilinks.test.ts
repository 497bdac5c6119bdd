import { describe, expect, it } from 'vitest';
import { linkLabel, parseLinkTarget, resolveWikilink, type TreeNode } from './wikilinks';

describe('parseLinkTarget and linkLabel', () => {
  it.each([
    ['Note', { name: 'Note', anchor: null, alias: null }, 'Note'],
    ['Note#Heading|Alias', { name: 'Note', anchor: 'Heading', alias: 'Alias' }, 'Alias'],
    [' Note # x #Heading | Alias ', { name: 'Note # x', anchor: 'Heading', alias: 'Alias' }, 'Alias'],
    ['#Heading', { name: '', anchor: 'Heading', alias: null }, '#Heading'],
    ['Note#', { name: 'Note#', anchor: null, alias: null }, 'Note#'],
    ['Note# x', { name: 'Note# x', anchor: null, alias: null }, 'Note# x'],
    ['Note#a#b', { name: 'Note', anchor: 'a#b', alias: null }, 'Note'],
    // the bar is split first, so a "#" in the alias is not an anchor
    ['Note|see #x', { name: 'Note', anchor: null, alias: 'see #x' }, 'see #x'],
    ['Note|', { name: 'Note', anchor: null, alias: null }, 'Note'],
    ['Note|a|b', { name: 'Note', anchor: null, alias: 'a|b' }, 'a|b'],
    ['', { name: '', anchor: null, alias: null }, ''],
    ['|', { name: '', anchor: null, alias: null }, ''],
  ])('%j', (raw, target, label) => {
    expect(parseLinkTarget(raw)).toEqual(target);
    expect(linkLabel(parseLinkTarget(raw))).toBe(label);
  });
});

const file = (path: string): TreeNode => ({ name: path.split('/').pop() as string, path, is_dir: false });
const dir = (path: string, children: TreeNode[]): TreeNode => ({
  name: path.split('/').pop() as string,
  path,
  is_dir: true,
  children,
});

const tree: TreeNode[] = [
  dir('/w/A', [dir('/w/A/Deep', [file('/w/A/Deep/Plan.md')]), file('/w/A/Note.md')]),
  dir('/w/note', []),
  file('/w/Note.md'),
  file('/w/Plan.markdown'),
  file('/w/Report.MD'),
  file('/w/photo.png'),
];

describe('resolveWikilink', () => {
  it.each([
    ['Note', '/w/A/Note.md'],
    ['note', '/w/A/Note.md'],
    ['Note.md', '/w/A/Note.md'],
    ['NOTE.MARKDOWN', '/w/A/Note.md'],
    ['Note#Heading|Alias', '/w/A/Note.md'],
    // a folder's children come before its later siblings
    ['Plan', '/w/A/Deep/Plan.md'],
    ['report', '/w/Report.MD'],
    ['  Report.md  ', '/w/Report.MD'],
    ['photo.png', '/w/photo.png'],
    ['photo', null],
    ['A/Note', null],
    ['#Heading', null],
    ['', null],
    ['.md', null],
    ['Missing', null],
  ])('%j resolves to %j', (raw, expected) => {
    expect(resolveWikilink(tree, raw)).toBe(expected);
  });

  it('never returns a folder and accepts a single root node', () => {
    expect(resolveWikilink(dir('/w', [dir('/w/Note', []), file('/w/x/note.md')]), 'Note')).toBe('/w/x/note.md');
    expect(resolveWikilink(dir('/w', [dir('/w/Note', [])]), 'Note')).toBeNull();
  });
});
