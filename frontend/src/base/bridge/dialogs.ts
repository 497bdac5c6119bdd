// File dialogs. In the window they are the desktop's own; in a browser (which cannot tell the
// page a real path) the page shows a dialog of its own that browses the folders through the
// back end's listing and answers with a full path.
import { parentPath, resolveTypedPath, trimTrailingSeparators } from '../model';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  directory?: boolean;
  multiple?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** One entry of a folder listing, as `read_dir` gives it. */
export interface ListedEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export type PathDialogKind = 'open' | 'save' | 'folder';

export interface PathDialogOptions {
  kind?: PathDialogKind;
  /** Lists a folder; without it the dialog is a plain path field. */
  list?: (folder: string) => Promise<ListedEntry[]>;
  /** Where browsing starts when the default path names no folder. */
  home?: string;
}

export const LIST_FAILED = 'This folder could not be listed.';
export const EMPTY_FOLDER = 'This folder is empty.';
export const UP_LABEL = 'Up one folder';

/** The folder part of an absolute path ("/" for a top-level entry). */
export function parentFolder(path: string): string {
  return parentPath(trimTrailingSeparators(path)) || '/';
}

/** The folder browsing starts in, and the name the field starts with. */
export function startingPoint(defaultPath: string, kind: PathDialogKind, home: string | null): { folder: string | null; name: string } {
  const text = defaultPath.trim();
  if (!text.startsWith('/')) return { folder: home, name: text.endsWith('/') ? '' : text };
  if (kind === 'folder' || text.endsWith('/')) return { folder: trimTrailingSeparators(text) || '/', name: '' };
  return { folder: parentFolder(text), name: text.slice(text.lastIndexOf('/') + 1) };
}

/** Folders first, then files, each by name; hidden entries left out; files only when asked. */
export function browsable(entries: readonly ListedEntry[], withFiles: boolean): ListedEntry[] {
  return entries
    .filter((e) => !e.name.startsWith('.') && (withFiles || e.is_dir))
    .sort((a, b) => (a.is_dir !== b.is_dir ? (a.is_dir ? -1 : 1) : a.name.localeCompare(b.name)));
}

function element<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className?: string, text?: string): HTMLElementTagNameMap[K] {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

/**
 * The in-page stand-in for the desktop's dialogs. Resolves with a full path, or null when
 * cancelled. A folder dialog answers the folder shown when the field is left empty.
 */
export function promptForPath(
  title: string,
  defaultPath: string,
  options: PathDialogOptions = {},
  doc: Document = document,
): Promise<string | null> {
  const kind = options.kind ?? 'open';
  const start = startingPoint(defaultPath, kind, options.home ?? null);
  let folder = options.list ? start.folder : null;
  let listRun = 0;
  return new Promise((resolve) => {
    const dialog = element(doc, 'dialog', 'vellumly-path-dialog');
    dialog.setAttribute('aria-label', title);
    const form = element(doc, 'form');
    form.method = 'dialog';
    const heading = element(doc, 'h2', 'path-dialog-title', title);

    const where = element(doc, 'div', 'path-dialog-where');
    const up = element(doc, 'button', 'path-dialog-up', '↑');
    up.type = 'button';
    up.title = UP_LABEL;
    up.setAttribute('aria-label', UP_LABEL);
    const current = element(doc, 'span', 'path-dialog-folder');
    where.append(up, current);
    const listing = element(doc, 'ul', 'path-dialog-list');
    listing.setAttribute('aria-label', 'Folder contents');

    const label = element(doc, 'label', 'path-dialog-field');
    const caption = element(doc, 'span', undefined, kind === 'folder' ? 'Folder' : kind === 'save' ? 'File name' : 'File');
    const input = element(doc, 'input');
    input.type = 'text';
    input.value = folder === null && start.folder !== null && kind === 'folder' ? start.folder : start.name;
    input.spellcheck = false;
    input.setAttribute('aria-label', title);
    label.append(caption, input);
    const error = element(doc, 'p', 'path-dialog-error');
    error.setAttribute('role', 'alert');

    const actions = element(doc, 'div', 'path-dialog-actions');
    const cancel = element(doc, 'button', undefined, 'Cancel');
    cancel.type = 'submit';
    cancel.value = 'cancel';
    const ok = element(doc, 'button', 'primary', 'OK');
    ok.type = 'submit';
    ok.value = 'ok';
    actions.append(cancel, ok);

    if (options.list) form.append(heading, where, listing, label, error, actions);
    else form.append(heading, label, error, actions);
    dialog.append(form);
    doc.body.append(dialog);

    let settled = false;
    const finish = (value: string | null) => {
      if (settled) return;
      settled = true;
      dialog.remove();
      resolve(value);
    };

    const show = async (next: string) => {
      const run = ++listRun;
      folder = next;
      // Shown right-aligned so the end of a long path stays in view; the isolate keeps the
      // path's own left-to-right order (its leading "/" would otherwise move to the end).
      current.replaceChildren(element(doc, 'bdi', undefined, next));
      up.disabled = next === '/';
      listing.replaceChildren(element(doc, 'li', 'path-dialog-note', '…'));
      let entries: ListedEntry[];
      try {
        entries = browsable(await options.list!(next), kind !== 'folder');
      } catch {
        if (run === listRun) listing.replaceChildren(element(doc, 'li', 'path-dialog-note', LIST_FAILED));
        return;
      }
      if (run !== listRun) return;
      if (entries.length === 0) {
        listing.replaceChildren(element(doc, 'li', 'path-dialog-note', EMPTY_FOLDER));
        return;
      }
      listing.replaceChildren(
        ...entries.map((entry) => {
          const li = element(doc, 'li');
          const button = element(doc, 'button', entry.is_dir ? 'path-dialog-entry dir' : 'path-dialog-entry', entry.is_dir ? `▸ ${entry.name}` : entry.name);
          button.type = 'button';
          button.dataset.path = entry.path;
          button.addEventListener('click', () => {
            error.textContent = '';
            if (entry.is_dir) void show(entry.path);
            else input.value = entry.name;
          });
          if (!entry.is_dir) button.addEventListener('dblclick', () => finish(entry.path));
          li.append(button);
          return li;
        }),
      );
    };

    up.addEventListener('click', () => {
      if (folder !== null) void show(parentFolder(folder));
    });
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const submitter = (e as SubmitEvent).submitter as HTMLButtonElement | null;
      if (submitter?.value === 'cancel') return finish(null);
      const typed = input.value.trim();
      if (typed === '') {
        if (kind === 'folder' && folder !== null) return finish(folder);
        return finish(null);
      }
      const chosen = resolveTypedPath(typed, folder);
      if ('error' in chosen) {
        error.textContent = chosen.error;
        input.focus();
        return;
      }
      finish(chosen.path);
    });
    dialog.addEventListener('cancel', () => finish(null));
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
    if (options.list && folder !== null) void show(folder);
    input.focus();
  });
}

export function dialogTitle(options: { title?: string; directory?: boolean }, save: boolean): string {
  if (options.title) return options.title;
  if (save) return 'Save as (full path)';
  return options.directory ? 'Folder (full path)' : 'File (full path)';
}
