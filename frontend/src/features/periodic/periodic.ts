// One note per day, ISO week and month in the Vellumly folder, made on first use.
import { format, getISOWeek, getISOWeekYear } from 'date-fns';
import { files } from '../../base/bridge/clients';
import { alert, errorText } from '../../base/dialogs/service';
import { NOT_READY_TEXT } from '../../state/workspace/session';
import { createNoteExclusive } from '../../state/workspace/noteWrite';

export type PeriodicKind = 'daily' | 'weekly' | 'monthly';

/** The note's path inside the home folder. */
export function periodicRelPath(kind: PeriodicKind, date: Date): string {
  if (kind === 'daily') return `Daily/${format(date, 'yyyy-MM-dd')}.md`;
  if (kind === 'weekly') return `Weekly/${getISOWeekYear(date)}-W${String(getISOWeek(date)).padStart(2, '0')}.md`;
  return `Monthly/${format(date, 'yyyy-MM')}.md`;
}

/** "# " and the file name without ".md", then a blank line. */
export function periodicInitialText(relPath: string): string {
  const name = relPath.slice(relPath.lastIndexOf('/') + 1).replace(/\.md$/, '');
  return `# ${name}\n\n`;
}

export interface PeriodicHost {
  homeRoot: string | null;
  refreshWorkspace(): Promise<void>;
  openPath(path: string): Promise<void>;
}

export async function open_periodic_note(host: PeriodicHost, kind: PeriodicKind, date: Date): Promise<void> {
  const home = host.homeRoot;
  if (!home) {
    await alert(NOT_READY_TEXT, { title: 'Not Ready' });
    return;
  }
  const rel = periodicRelPath(kind, date);
  const path = `${home}/${rel}`;
  try {
    await files.migratePeriodicCase(home).catch(() => undefined);
    if (!(await files.exists(path))) {
      await files.createDir(path.slice(0, path.lastIndexOf('/'))).catch(() => undefined);
      // A note that appeared meanwhile is simply opened.
      await createNoteExclusive(path, periodicInitialText(rel));
      await host.refreshWorkspace();
    }
    await host.openPath(path);
  } catch (e) {
    await alert(`Couldn't open that ${kind} note.\n\n${errorText(e)}`, { title: 'Periodic Note' });
  }
}
