// Runs a view: asks the index for the matching notes and, when columns or groups need them, reads
// the notes' properties, re-reading only notes whose modification time changed since last run.

import { errorText } from '../../base/bridge';
import type { Property } from '../../state/knowledge/properties';
import type { QueriedNote } from '../../base/model';
import { buildQuerySpecs, type ViewDefinition } from './definition';

export const ALL_READS_FAILED_WARNING = 'Note contents could not be read, so columns and groups may be empty.';

export interface RunnerServices {
  queryNotes(filtersJson: string, sortJson: string): Promise<QueriedNote[]>;
  readNote(path: string): Promise<string>;
  parse(text: string): Property[] | Promise<Property[]>;
}

export interface RunResult {
  notes: QueriedNote[];
  rowProps: Map<string, Property[]>;
  warning: string | null;
  superseded: boolean;
}

interface CacheEntry {
  mtime: number;
  properties: Property[];
  failed: boolean;
}

export class ViewRunner {
  #run = 0;
  #cache = new Map<string, CacheEntry>();
  constructor(private readonly services: RunnerServices) {}

  async run(def: ViewDefinition, needProps: boolean): Promise<RunResult> {
    const mine = ++this.#run;
    const { filtersJson, sortJson } = buildQuerySpecs(def);
    const notes = await this.services.queryNotes(filtersJson, sortJson);
    const empty = { notes, rowProps: new Map<string, Property[]>(), warning: null };
    if (mine !== this.#run) return { ...empty, superseded: true };
    if (!needProps) return { ...empty, superseded: false };
    let firstError: unknown = null;
    const entries = await Promise.all(
      notes.map(async (n): Promise<[string, CacheEntry]> => {
        const cached = this.#cache.get(n.path);
        if (cached && cached.mtime === n.mtime) return [n.path, cached];
        try {
          return [n.path, { mtime: n.mtime, properties: await this.services.parse(await this.services.readNote(n.path)), failed: false }];
        } catch (e) {
          firstError ??= e;
          return [n.path, { mtime: n.mtime, properties: [], failed: true }];
        }
      }),
    );
    this.#cache = new Map(entries);
    const rowProps = new Map(entries.map(([p, e]) => [p, e.properties]));
    let warning: string | null = null;
    if (entries.length > 0 && entries.every(([, e]) => e.failed)) {
      console.error('Every note read failed while loading view row properties', errorText(firstError));
      warning = ALL_READS_FAILED_WARNING;
    }
    return { notes, rowProps, warning, superseded: mine !== this.#run };
  }
}
