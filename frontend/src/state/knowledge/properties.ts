// Front matter as typed properties, and every edit written back into the note text. YAML goes
// through the document model so comments, key order and list styles survive an edit.
import { STORAGE_KEYS } from '../settings/keys';
import {
  Document,
  isAlias,
  isMap,
  isScalar,
  isSeq,
  parseAllDocuments,
  parseDocument,
  Scalar,
  YAMLMap,
  YAMLSeq,
  type Node,
  type Pair,
} from 'yaml';
import { splitFrontMatter } from '../../base/markdown';

export type PropertyType = 'text' | 'number' | 'date' | 'checkbox' | 'list';

export type Property =
  | { key: string; type: 'text'; value: string }
  | { key: string; type: 'number'; value: number }
  | { key: string; type: 'date'; value: string }
  | { key: string; type: 'checkbox'; value: boolean }
  | { key: string; type: 'list'; value: string[] };

export type PropertyValue = Property['value'];

export interface PropertySet {
  properties: Property[];
  unsupportedKeys: string[];
  raw: string;
  hasFrontmatter: boolean;
}

export interface PropertyRow {
  key: string;
  value: string;
  position: number;
}

export const PROPERTY_TYPES: readonly { type: PropertyType; label: string }[] = [
  { type: 'text', label: 'Text' },
  { type: 'number', label: 'Number' },
  { type: 'date', label: 'Date' },
  { type: 'checkbox', label: 'Checkbox' },
  { type: 'list', label: 'List' },
];

export const YAML_ERROR_MESSAGE =
  'The properties could not be saved because the existing frontmatter has a YAML error. Fix it with Edit as YAML first.';
export const NOT_A_MAPPING_MESSAGE = 'That YAML could not be saved: frontmatter must be a set of key: value properties.';
export const RAW_ERROR_PREFIX = 'That YAML could not be saved: ';
export const NUMBER_ERROR_PREFIX = 'Property value is not a valid number: ';

const YAML_OPTIONS = { schema: 'core', version: '1.2' } as const;
const OUTPUT_OPTIONS = { flowCollectionPadding: false } as const;

const DATE_LIKE = /^\d{4}-\d{2}-\d{2}(?:T\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/;

/** A typed date as the file keeps it (YYYY-MM-DD), or null when it is not a real calendar date. */
export function typedDate(text: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d ? m[0]! : null;
}

export function defaultValue(type: PropertyType): PropertyValue {
  switch (type) {
    case 'number':
      return 0;
    case 'checkbox':
      return false;
    case 'list':
      return [];
    default:
      return '';
  }
}

function scalarText(value: unknown): string {
  return value === null || value === undefined ? 'null' : String(value);
}

function classify(key: string, node: unknown): Property | null {
  if (node === null || node === undefined) return { key, type: 'text', value: '' };
  if (isAlias(node) || (node as { anchor?: string }).anchor) return null;
  if (isSeq(node)) {
    const items: string[] = [];
    for (const item of node.items) {
      if (item === null || item === undefined) {
        items.push('null');
        continue;
      }
      if (!isScalar(item) || item.anchor) return null;
      items.push(scalarText(item.value));
    }
    return { key, type: 'list', value: items };
  }
  if (isMap(node)) return null;
  if (isScalar(node)) {
    const v = node.value;
    if (typeof v === 'boolean') return { key, type: 'checkbox', value: v };
    if (typeof v === 'number') return { key, type: 'number', value: v };
    if (typeof v === 'string') {
      if (node.type === Scalar.PLAIN && DATE_LIKE.test(v)) return { key, type: 'date', value: v.slice(0, 10) };
      return { key, type: 'text', value: v };
    }
    return { key, type: 'text', value: '' };
  }
  return null;
}

function scalarKey(pair: Pair<unknown, unknown>): string | null {
  return isScalar(pair.key) ? scalarText(pair.key.value) : null;
}

// Every document of the front matter; null when the parser gives up (read as one document).
function allDocuments(yaml: string): Document[] | null {
  try {
    const docs = parseAllDocuments(yaml, YAML_OPTIONS);
    return Array.isArray(docs) ? docs : [];
  } catch {
    return null;
  }
}

export function readProperties(text: string): PropertySet {
  const { frontmatter } = splitFrontMatter(text);
  if (frontmatter === null) return { properties: [], unsupportedKeys: [], raw: '', hasFrontmatter: false };
  const base = { raw: frontmatter, hasFrontmatter: true };
  const docs = allDocuments(frontmatter);
  if (docs !== null && docs.length > 1) {
    const unsupportedKeys: string[] = [];
    for (const doc of docs) {
      if (!isMap(doc.contents)) continue;
      for (const pair of doc.contents.items) {
        const key = scalarKey(pair);
        if (key !== null) unsupportedKeys.push(key);
      }
    }
    return { ...base, properties: [], unsupportedKeys };
  }
  // A single document parses the same either way; indexing a library reads every note's.
  const doc = docs?.length === 1 ? (docs[0] as Document) : parseDocument(frontmatter, YAML_OPTIONS);
  if (doc.errors.length > 0 || !isMap(doc.contents)) return { ...base, properties: [], unsupportedKeys: [] };
  const properties: Property[] = [];
  const unsupportedKeys: string[] = [];
  for (const pair of doc.contents.items) {
    const key = scalarKey(pair);
    if (key === null) continue;
    const property = classify(key, pair.value);
    if (property) properties.push(property);
    else unsupportedKeys.push(key);
  }
  return { ...base, properties, unsupportedKeys };
}

export function propertiesIndexRows(text: string): PropertyRow[] {
  const rows: PropertyRow[] = [];
  for (const p of readProperties(text).properties) {
    if (p.type === 'list') p.value.forEach((item, position) => rows.push({ key: p.key, value: item, position }));
    else rows.push({ key: p.key, value: String(p.value), position: 0 });
  }
  return rows;
}

export function unsupportedSummary(keys: readonly string[]): string {
  const noun = keys.length === 1 ? ' unsupported property: ' : ' unsupported properties: ';
  return `${keys.length}${noun}${keys.join(', ')}`;
}

export function validatePropertyName(name: string, existingKeys: readonly string[], currentKey: string | null = null): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'Enter a property name.';
  if (existingKeys.some((k) => k === trimmed && k !== currentKey)) return `A property named "${trimmed}" already exists.`;
  return null;
}

/** The note's YAML document to edit: an empty mapping when there is none yet. */
function editableDocument(frontmatter: string | null): Document.Parsed | Document {
  if (frontmatter === null) return new Document(new YAMLMap(), YAML_OPTIONS);
  const doc = parseDocument(frontmatter, YAML_OPTIONS);
  if (doc.errors.length > 0) throw new Error(YAML_ERROR_MESSAGE);
  if (doc.contents === null) doc.contents = new YAMLMap() as unknown as typeof doc.contents;
  // A scalar or a list at the top cannot take properties; the user fixes it in the YAML editor
  // rather than losing it.
  if (!isMap(doc.contents)) throw new Error(YAML_ERROR_MESSAGE);
  return doc;
}

function rebuild(doc: Document, body: string): string {
  let yaml = doc.toString(OUTPUT_OPTIONS).replace(/\r\n?/g, '\n');
  if (!yaml.endsWith('\n')) yaml += '\n';
  return `---\n${yaml}---\n${body}`;
}

function toList(value: PropertyValue): string[] {
  if (Array.isArray(value)) return value.map((v) => String(v));
  return [String(value)];
}

function toCheckbox(value: PropertyValue): boolean {
  if (typeof value === 'boolean') return value;
  if (typeof value === 'number') return value !== 0;
  const s = String(value).trim().toLowerCase();
  return s === 'true' || s === '1' || s === 'yes';
}

function valueNode(doc: Document, type: PropertyType, value: PropertyValue, previous: unknown): Node {
  switch (type) {
    case 'list': {
      const seq = doc.createNode(toList(value)) as YAMLSeq;
      seq.flow = isSeq(previous) ? Boolean(previous.flow) : true;
      return seq;
    }
    case 'checkbox':
      return doc.createNode(toCheckbox(value)) as Node;
    case 'number': {
      const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
      if (!Number.isFinite(n)) throw new Error(NUMBER_ERROR_PREFIX + JSON.stringify(value));
      return doc.createNode(n) as Node;
    }
    case 'date': {
      const s = String(value);
      const node = new Scalar(/^\d{4}-\d{2}-\d{2}/.test(s) ? s.slice(0, 10) : s);
      return node;
    }
    default: {
      const s = Array.isArray(value) ? value.join(', ') : String(value);
      if (DATE_LIKE.test(s)) {
        // Quoted, so the next read still sees text and not a date.
        const node = new Scalar(s);
        node.type = Scalar.QUOTE_DOUBLE;
        return node;
      }
      return doc.createNode(s) as Node;
    }
  }
}

export function setProperty(text: string, key: string, type: PropertyType, value: PropertyValue): string {
  const { frontmatter, body } = splitFrontMatter(text);
  const doc = editableDocument(frontmatter);
  const map = doc.contents as YAMLMap;
  const pair = map.items.find((p) => scalarKey(p) === key);
  const node = valueNode(doc, type, value, pair?.value);
  if (pair) {
    const old = pair.value as { comment?: string; commentBefore?: string; spaceBefore?: boolean } | null;
    if (old && typeof old === 'object') {
      const target = node as { comment?: string; commentBefore?: string; spaceBefore?: boolean };
      target.comment = old.comment;
      target.commentBefore = old.commentBefore;
      target.spaceBefore = old.spaceBefore;
    }
    pair.value = node;
  } else {
    map.set(key, node);
  }
  return rebuild(doc, body);
}

export function removeProperty(text: string, key: string): string {
  const { frontmatter, body } = splitFrontMatter(text);
  if (frontmatter === null) return text;
  const doc = parseDocument(frontmatter, YAML_OPTIONS);
  if (doc.errors.length > 0) throw new Error(YAML_ERROR_MESSAGE);
  if (!isMap(doc.contents)) return text;
  const map = doc.contents;
  const index = map.items.findIndex((p) => scalarKey(p) === key);
  if (index < 0) return text;
  map.items.splice(index, 1);
  if (map.items.length === 0) return body;
  return rebuild(doc, body);
}

export function replaceFrontMatter(text: string, yaml: string): string {
  const doc = parseDocument(yaml, YAML_OPTIONS);
  const first = doc.errors[0];
  if (first) throw new Error(RAW_ERROR_PREFIX + first.message);
  if (!isMap(doc.contents)) throw new Error(NOT_A_MAPPING_MESSAGE);
  const { body } = splitFrontMatter(text);
  return `---\n${yaml.replace(/[\r\n]+$/, '')}\n---\n${body}`;
}

/** Failures are shown by their first line only. */
export function firstLine(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  return message.split('\n', 1)[0] ?? '';
}

/** A renamed property keeps its type and value and moves to the end of the front matter. */
export function renameProperty(text: string, property: Property, newKey: string): string {
  return setProperty(removeProperty(text, property.key), newKey, property.type, property.value);
}

/** Whether the panel shows its parse-error row: YAML with errors, or a top level that is no mapping. */
export function frontMatterUnparsable(set: PropertySet): boolean {
  if (!set.hasFrontmatter || set.properties.length > 0 || set.unsupportedKeys.length > 0) return false;
  const doc = parseDocument(set.raw, YAML_OPTIONS);
  return doc.errors.length > 0 || (doc.contents !== null && !isMap(doc.contents));
}

/** Local storage: "true" while the panel is collapsed. */
export const COLLAPSED_KEY = STORAGE_KEYS.propertiesCollapsed;
