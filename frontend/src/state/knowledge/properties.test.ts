import { describe, expect, it } from 'vitest';
import {
  propertiesIndexRows,
  readProperties,
  removeProperty,
  renameProperty,
  replaceFrontMatter,
  setProperty,
  unsupportedSummary,
  validatePropertyName,
  YAML_ERROR_MESSAGE,
  type Property,
} from './properties';

const note = (yaml: string, body = 'Body\n') => `---\n${yaml}\n---\n${body}`;

describe('reading properties', () => {
  it.each<[string, string, Property[] | null]>([
    ['a plain date', 'due: 2026-07-01', [{ key: 'due', type: 'date', value: '2026-07-01' }]],
    ['a plain date-time', 'at: 2026-07-01T09:30:00+02:00', [{ key: 'at', type: 'date', value: '2026-07-01' }]],
    ['a quoted date stays text', 'due: "2026-07-01"', [{ key: 'due', type: 'text', value: '2026-07-01' }]],
    ['a flow list', 'tags: [a, b]', [{ key: 'tags', type: 'list', value: ['a', 'b'] }]],
    ['a block list with numbers and empty items', 'xs:\n  - 1\n  - true\n  -', [{ key: 'xs', type: 'list', value: ['1', 'true', 'null'] }]],
    ['a number', 'rating: 4.5', [{ key: 'rating', type: 'number', value: 4.5 }]],
    ['a hexadecimal number', 'h: 0x1f', [{ key: 'h', type: 'number', value: 31 }]],
    ['"yes" as text under YAML 1.2', 'flag: yes', [{ key: 'flag', type: 'text', value: 'yes' }]],
    ['a checkbox', 'done: true', [{ key: 'done', type: 'checkbox', value: true }]],
    ['empty and null values as empty text', 'a:\nb: ~\nc: null', [
      { key: 'a', type: 'text', value: '' },
      { key: 'b', type: 'text', value: '' },
      { key: 'c', type: 'text', value: '' },
    ]],
  ])('%s', (_, yaml, expected) => {
    expect(readProperties(note(yaml)).properties).toEqual(expected);
  });

  it('lists nested mappings, anchors and aliases as unsupported', () => {
    const set = readProperties(note('meta: {a: 1}\nx: &a 1\ny: *a\nok: 2'));
    expect(set.properties).toEqual([{ key: 'ok', type: 'number', value: 2 }]);
    expect(set.unsupportedKeys).toEqual(['meta', 'x', 'y']);
    expect(unsupportedSummary(['meta', 'x'])).toBe('2 unsupported properties: meta, x');
    expect(unsupportedSummary(['meta'])).toBe('1 unsupported property: meta');
  });

  it('lists every key of several documents as unsupported', () => {
    const set = readProperties(note('a: 1\n--- {b: 2}'));
    expect(set.properties).toEqual([]);
    expect(set.unsupportedKeys).toEqual(['a', 'b']);
  });

  it('gives nothing for YAML that does not parse, but keeps the raw text', () => {
    expect(readProperties(note('a: [1'))).toEqual({ properties: [], unsupportedKeys: [], raw: 'a: [1', hasFrontmatter: true });
    expect(readProperties('no front matter')).toEqual({ properties: [], unsupportedKeys: [], raw: '', hasFrontmatter: false });
  });

  it('gives index rows per list item and the text of every other value', () => {
    expect(propertiesIndexRows(note('tags: [a, b]\ndone: false\nn: 2.50\nd: 2026-01-02\nm: {a: 1}'))).toEqual([
      { key: 'tags', value: 'a', position: 0 },
      { key: 'tags', value: 'b', position: 1 },
      { key: 'done', value: 'false', position: 0 },
      { key: 'n', value: '2.5', position: 0 },
      { key: 'd', value: '2026-01-02', position: 0 },
    ]);
  });
});

describe('writing properties', () => {
  it.each<[string, string, string, Property['type'], Property['value'], string]>([
    ['a text that looks like a date is quoted', 'title: x', 'title', 'text', '2026-07-01', 'title: "2026-07-01"\n'],
    ['a flow list stays flow', 'tags: [a, b]', 'tags', 'list', ['a', 'b', 'c'], 'tags: [a, b, c]\n'],
    ['a block list stays block', 'tags:\n  - a', 'tags', 'list', ['a', 'b'], 'tags:\n  - a\n  - b\n'],
    ['a new list is written in flow style', 'x: 1', 'tags', 'list', 'solo', 'x: 1\ntags: [solo]\n'],
    ['a date keeps only its first ten characters', 'x: 1', 'due', 'date', '2026-07-01T10:00', 'x: 1\ndue: 2026-07-01\n'],
    ['"Yes" as a checkbox is true', 'x: 1', 'ok', 'checkbox', ' Yes ', 'x: 1\nok: true\n'],
    ['a number from its text', 'x: 1', 'x', 'number', '3.25', 'x: 3.25\n'],
    ['a comment line and a trailing comment survive a value edit', '# about\nstatus: draft # wip\nn: 1', 'status', 'text', 'done', '# about\nstatus: done # wip\nn: 1\n'],
  ])('%s', (_, yaml, key, type, value, expectedYaml) => {
    expect(setProperty(note(yaml), key, type, value)).toBe(`---\n${expectedYaml}---\nBody\n`);
  });

  it('round-trips a text saved as a date-looking value as text', () => {
    const written = setProperty(note('x: 1'), 'x', 'text', '2026-07-01');
    expect(readProperties(written).properties).toEqual([{ key: 'x', type: 'text', value: '2026-07-01' }]);
  });

  it('gives a note without front matter a block', () => {
    expect(setProperty('Just text', 'status', 'text', 'draft')).toBe('---\nstatus: draft\n---\nJust text');
    expect(setProperty('---\n# only a comment\n---\nB', 'a', 'number', 0)).toBe('---\n# only a comment\n\na: 0\n---\nB');
  });

  it('keeps CRLF in the body and writes LF inside the block', () => {
    const crlf = '---\r\ntitle: a\r\nn: 1\r\n---\r\nLine one\r\nLine two\r\n';
    expect(setProperty(crlf, 'title', 'text', 'b')).toBe('---\ntitle: b\nn: 1\n---\nLine one\r\nLine two\r\n');
  });

  it('refuses invalid numbers and broken front matter without writing', () => {
    expect(() => setProperty(note('x: 1'), 'x', 'number', 'abc')).toThrow('Property value is not a valid number: "abc"');
    expect(() => setProperty(note('x: 1'), 'x', 'number', '')).toThrow('Property value is not a valid number: ""');
    expect(() => setProperty(note('a: [1'), 'x', 'text', 'y')).toThrow(YAML_ERROR_MESSAGE);
    expect(() => setProperty(note('a: 1\n--- {b: 2}'), 'a', 'text', 'y')).toThrow(YAML_ERROR_MESSAGE);
    expect(() => setProperty(note('- just\n- a list'), 'a', 'text', 'y')).toThrow(YAML_ERROR_MESSAGE);
    expect(() => removeProperty(note('a: [1'), 'a')).toThrow(YAML_ERROR_MESSAGE);
  });

  it('removes a key, and the whole block with the last one', () => {
    expect(removeProperty(note('a: 1\nb: 2'), 'a')).toBe('---\nb: 2\n---\nBody\n');
    expect(removeProperty(note('a: 1'), 'a')).toBe('Body\n');
    expect(removeProperty('plain', 'a')).toBe('plain');
  });

  it('moves a renamed property to the end', () => {
    const text = note('status: draft\nn: 1');
    const status = readProperties(text).properties[0] as Property;
    expect(renameProperty(text, status, 'state')).toBe('---\nn: 1\nstate: draft\n---\nBody\n');
  });

  it('replaces the block with YAML exactly as typed, or says why not', () => {
    expect(replaceFrontMatter(note('a: 1'), 'b:   2  # kept\n\n')).toBe('---\nb:   2  # kept\n---\nBody\n');
    expect(replaceFrontMatter('Body', 'a: 1')).toBe('---\na: 1\n---\nBody');
    expect(() => replaceFrontMatter(note('a: 1'), '- x')).toThrow(
      'That YAML could not be saved: frontmatter must be a set of key: value properties.',
    );
    expect(() => replaceFrontMatter(note('a: 1'), '')).toThrow('frontmatter must be a set of key: value properties.');
    expect(() => replaceFrontMatter(note('a: 1'), 'a: [1')).toThrow(/^That YAML could not be saved: .*line 1, column 6/);
  });
});

describe('validating property names', () => {
  it.each<[string, string[], string | null, string | null]>([
    ['  ', ['a'], null, 'Enter a property name.'],
    [' a ', ['a', 'b'], null, 'A property named "a" already exists.'],
    ['a', ['a', 'b'], 'a', null],
    ['c', ['a', 'b'], null, null],
  ])('%j', (name, keys, current, expected) => {
    expect(validatePropertyName(name, keys, current)).toBe(expected);
  });
});
