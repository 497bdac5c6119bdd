// The root's workspace actions that insert into the note being edited, and the Vellumly-folder
// move. Each is a short orchestration of dialogs and commands over the rules in `inserts.ts` and
// `homeMove.ts`.
import { homeDir, openDialog } from '../../base/bridge';
import { files } from '../../base/bridge/clients';
import { alert, alertFailure, confirm, errorText, notify } from '../../base/dialogs/service';
import type { WorkspaceRoot } from './root.svelte';
import { expandTemplate, freeName, IMAGE_EXTENSIONS, imageMarkdown, imagePlace, insertedDate, safeImageName, stemOf, templateNames, tildePath } from './inserts';
import { HomeRelocationError, moveHomeFolder } from './homeMove';
import { ALREADY_EXISTS_TEXT } from './noteWrite';
import { pickTemplate } from './templatePicker';

export const TEMPLATE_TITLE = 'Templates';

/** True when the active note shows an editor that can take text at its cursor. */
function hasEditor(root: WorkspaceRoot): boolean {
  const tab = root.activeTab;
  return tab?.kind === 'note' && !!tab.mode && tab.mode !== 'viewer';
}

export async function insertTemplate(root: WorkspaceRoot, now: () => Date = () => new Date()): Promise<void> {
  if (!hasEditor(root)) return alert('Switch to the editor to insert a template.', { title: TEMPLATE_TITLE });
  const home = root.homeRoot;
  if (!home) return alert('Still setting up your Vellumly folder. Try again in a moment.', { title: TEMPLATE_TITLE });
  const folder = `${home}/Templates`;
  let names: string[];
  try {
    names = templateNames(await files.readDir(folder));
  } catch {
    const shown = tildePath(folder, await homeDir().catch(() => null));
    return alert(`No Templates folder found. Create ${shown} and add .md template files.`, { title: TEMPLATE_TITLE });
  }
  if (names.length === 0) return alert('No templates found in the Templates folder.', { title: TEMPLATE_TITLE });
  const chosen = await pickTemplate(names);
  if (!chosen) return;
  const tab = root.activeTab;
  let text: string;
  try {
    text = await files.read(`${folder}/${chosen}`);
  } catch (e) {
    return alertFailure(TEMPLATE_TITLE, "Couldn't read the template.", e);
  }
  const title = tab?.path ? stemOf(tab.path.slice(tab.path.lastIndexOf('/') + 1)) : '';
  root.insertAtCursor(expandTemplate(text, now(), title));
}

export function insertDate(root: WorkspaceRoot, withTime: boolean, now: () => Date = () => new Date()): void {
  if (!hasEditor(root) || !root.insertAtCursor(insertedDate(now(), withTime))) {
    void alert('Switch to the editor (not the preview) to insert a date.', { title: 'Insert Date' });
  }
}

// How many taken names an inserted image steps past before the insert gives up.
const IMAGE_NAME_ATTEMPTS = 1000;

/**
 * Copies the image under the first free name: the copy itself claims the name (it never replaces
 * a file), so two inserts running at once (or another program) can never pick the same name and
 * copy one image over the other, and a copy that fails leaves nothing behind.
 */
async function copyImageToFreeName(source: string, folder: string, name: string, existing: string[]): Promise<string> {
  const taken = [...existing];
  for (let i = 0; i < IMAGE_NAME_ATTEMPTS; i++) {
    const candidate = freeName(name, taken);
    try {
      await files.copy(source, `${folder}/${candidate}`);
      return candidate;
    } catch (e) {
      if (!errorText(e).toLowerCase().includes(ALREADY_EXISTS_TEXT)) throw e;
      taken.push(candidate);
    }
  }
  throw new Error('No free file name was found for the image.');
}

export async function insertImage(root: WorkspaceRoot): Promise<void> {
  const title = 'Insert Image';
  if (!hasEditor(root)) return alert('Switch to the editor (not the preview) to insert an image.', { title });
  const notePath = root.activeTab?.path;
  if (!notePath) return alert('Save this note to a file first, then insert an image so it can be stored next to your note.', { title });
  let picked: string | string[] | null;
  try {
    picked = await openDialog({ multiple: false, filters: [{ name: 'Images', extensions: IMAGE_EXTENSIONS }] });
  } catch (e) {
    return alertFailure(title, 'Could not open the image picker.', e);
  }
  const source = Array.isArray(picked) ? picked[0] : picked;
  if (!source) return;
  try {
    const name = safeImageName(source.slice(source.lastIndexOf('/') + 1));
    const { folder, stem } = imagePlace(notePath);
    let existing: string[] = [];
    try {
      existing = (await files.readDir(folder)).map((e) => e.name);
    } catch {
      await files.createDir(folder);
    }
    const fileName = await copyImageToFreeName(source, folder, name, existing);
    root.insertAtCursor(imageMarkdown(stem, fileName));
  } catch (e) {
    await alertFailure(title, 'Could not insert the image.', e);
  }
}

const MOVE_TITLE = 'Move Vellumly Folder';
let offered = false;
let moving = false;

/** At start with an adopted Vellumly folder: offer once to move it to its default place. */
export async function offerVellumlyFolderMove(root: WorkspaceRoot, current: string): Promise<void> {
  if (offered) return;
  offered = true;
  const home = await homeDir().catch(() => null);
  if (!home) return;
  const target = `${home.replace(/\/+$/, '')}/Vellumly`;
  if (target === current) return;
  const ok = await confirm(
    `Move the Vellumly folder to ${target}?\n\nThe whole folder moves: every note inside it, along with your daily notes, inbox, templates and Studio decks. It is currently at ${current}, and nothing is left behind there.`,
    { title: MOVE_TITLE },
  );
  if (ok) await moveVellumlyFolder(root, current, target);
}

export async function moveVellumlyFolder(root: WorkspaceRoot, from: string, to: string): Promise<void> {
  if (moving) return;
  moving = true;
  try {
    await moveHomeFolder(
      {
        rename: (a, b) => files.rename(a, b),
        exists: (p) => files.exists(p),
        copy: (a, b) => files.copy(a, b),
        readDir: (p) => files.readDir(p),
        remove: (p, recursive) => files.remove(p, recursive),
      },
      from,
      to,
    );
  } catch (e) {
    const message = e instanceof HomeRelocationError ? e.message : errorText(e);
    await alert(`Could not move the Vellumly folder.\n\n${message}`, { title: MOVE_TITLE });
    return;
  } finally {
    moving = false;
  }
  await root.relocateVellumlyFolder(from, to);
  notify(`Moved the Vellumly folder to ${to}.`, { kind: 'success' });
}
