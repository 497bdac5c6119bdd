// Moving the Vellumly folder: a rename when both places share a file system, else a copy that is
// checked entry by entry before the original is deleted. The original is never deleted before
// the new folder was verified.
import { errorText } from '../../base/bridge';

export type HomeRelocationStage = 'rename' | 'copy' | 'verify';

export class HomeRelocationError extends Error {
  constructor(
    readonly stage: HomeRelocationStage,
    message: string,
  ) {
    super(message);
    this.name = 'HomeRelocationError';
  }
}

export interface MoveFs {
  rename(from: string, to: string): Promise<unknown>;
  exists(path: string): Promise<boolean>;
  copy(from: string, to: string): Promise<unknown>;
  readDir(path: string): Promise<{ name: string; is_dir: boolean }[]>;
  remove(path: string, recursive: boolean): Promise<unknown>;
}

export const MOVE_NOT_VERIFIED = 'The move to the new folder could not be verified.';
export const COPY_FAILED = 'Could not copy the folder to its new location.';
export const COPY_NOT_VERIFIED = 'The copy to the new folder could not be verified, so the original was left in place.';

const crossDevice = (text: string) => /cross-device|exdev/i.test(text);

/** True when every entry under `from` is under `to` too (recursively). */
async function holdsEverything(fs: MoveFs, from: string, to: string): Promise<boolean> {
  let entries: { name: string; is_dir: boolean }[];
  let copied: { name: string; is_dir: boolean }[];
  try {
    entries = await fs.readDir(from);
    copied = await fs.readDir(to);
  } catch {
    return false;
  }
  const there = new Map(copied.map((e) => [e.name, e.is_dir]));
  for (const e of entries) {
    if (!there.has(e.name) || there.get(e.name) !== e.is_dir) return false;
    if (e.is_dir && !(await holdsEverything(fs, `${from}/${e.name}`, `${to}/${e.name}`))) return false;
  }
  return true;
}

export async function moveHomeFolder(fs: MoveFs, from: string, to: string): Promise<void> {
  try {
    await fs.rename(from, to);
  } catch (e) {
    const text = errorText(e);
    if (!crossDevice(text)) throw new HomeRelocationError('rename', text);
    try {
      await fs.copy(from, to);
    } catch (copyError) {
      await fs.remove(to, true).catch(() => {});
      throw new HomeRelocationError('copy', `${COPY_FAILED}\n\n${errorText(copyError)}`);
    }
    if (!(await holdsEverything(fs, from, to))) {
      await fs.remove(to, true).catch(() => {});
      throw new HomeRelocationError('verify', COPY_NOT_VERIFIED);
    }
    await fs.remove(from, true);
    return;
  }
  const [targetThere, sourceThere] = await Promise.all([fs.exists(to), fs.exists(from)]);
  if (!targetThere || sourceThere) throw new HomeRelocationError('rename', MOVE_NOT_VERIFIED);
}

/** What the Settings rows of the Vellumly folder show and report. */
export interface HomeFolderSettings {
  current: string | null;
  showInLibrary: boolean;
  onshowinlibrary: (flag: boolean) => void;
  onrelocated: (from: string, to: string) => Promise<void>;
}
