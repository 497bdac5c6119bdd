// The palette actions and the sidebar panel of boards, periodic notes and the planner, handed to
// the page in one place so the page's own list stays short.
import type { WorkspaceRoot } from '../../state/workspace/root.svelte';
import { registerPanel } from '../../state/panels/panels';
import { newBoard } from '../board/host';
import { EXPORT_CANVAS_EVENT, newCanvas } from '../../state/workspace/canvasHost';
import { open_periodic_note } from './periodic';
import CalendarPanel from './CalendarPanel.svelte';
import { focusSessionFor } from '../focus/session.svelte';

export function organiserHandlers(root: WorkspaceRoot): Record<string, () => unknown> {
  return {
    newBoard: () => newBoard(root),
    newCanvas: () => newCanvas(root),
    exportCanvasNote: () => window.dispatchEvent(new Event(EXPORT_CANVAS_EVENT)),
    openDailyNote: () => open_periodic_note(root, 'daily', new Date()),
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
    render: { kind: 'component', component: CalendarPanel, props: { onopen: (kind: 'daily' | 'weekly' | 'monthly', date: Date) => void open_periodic_note(root, kind, date) } },
  });
}
