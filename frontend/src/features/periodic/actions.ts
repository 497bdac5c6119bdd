// The palette actions and the sidebar panel of boards, periodic notes and the planner, handed to
// the page in one place so the page's own list stays short.
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { registerPanel } from '../../state/panels/panels';
import { EXPORT_CANVAS_EVENT, newCanvas } from '../../state/workspace/canvasHost';
import CalendarPanelLoader from './CalendarPanelLoader.svelte';
import { focusSessionFor } from '../focus/session.svelte';

async function openPeriodic(root: WorkspaceRoot, kind: 'daily' | 'weekly' | 'monthly', date: Date): Promise<void> {
  const { open_periodic_note } = await import('./periodic');
  return open_periodic_note(root, kind, date);
}

export function organiserHandlers(root: WorkspaceRoot): Record<string, () => unknown> {
  return {
    // Boards and periodic notes load their rules (and the date library) when first used.
    newBoard: async () => (await import('../board/host')).newBoard(root),
    newCanvas: () => newCanvas(root),
    exportCanvasNote: () => window.dispatchEvent(new Event(EXPORT_CANVAS_EVENT)),
    openDailyNote: () => openPeriodic(root, 'daily', new Date()),
    openPlanner: () => root.openSingleton('planner', 'Planner'),
    'focus:start': () => focusSessionFor(root).startOrPark(),
    'focus:end': () => focusSessionFor(root).end(),
  };
}

/** Adds the Calendar panel to the sidebar; answers the way to take it back. */
export function registerCalendar(root: WorkspaceRoot): () => void {
  return registerPanel({
    id: 'calendar',
    title: 'Calendar',
    icon: '📅',
    order: 60,
    render: { kind: 'component', component: CalendarPanelLoader, props: { onopen: (kind: 'daily' | 'weekly' | 'monthly', date: Date) => void openPeriodic(root, kind, date) } },
  });
}
