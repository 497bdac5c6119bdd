// Puts the knowledge screens into the window: the Tasks panel of the sidebar, and Home's data
// read once the session is restored.

import { registerPanel } from '../../state/panels/panels';
import TasksPanel from '../../features/tasks/TasksPanel.svelte';
import type { TabKind } from '../../state/tabs/tabs';
import type { AppWorkspace } from './compose';

export const KNOWLEDGE_TAB_KINDS: ReadonlySet<TabKind> = new Set<TabKind>(['home', 'health', 'view']);

export function mountKnowledge(root: AppWorkspace): () => void {
  const k = root.knowledge;
  const offPanel = registerPanel({
    id: 'tasks',
    title: 'Tasks',
    icon: '☑',
    order: 70,
    render: {
      kind: 'component',
      component: TasksPanel,
      props: {
        onOpen: (path: string) => void root.openPath(path),
        onToggle: (path: string, line: number, text: string) => k.toggleTask(path, line, text),
      },
    },
  });
  let homeRead = false;
  const offEffect = $effect.root(() => {
    $effect(() => {
      if (root.restored && !homeRead) {
        homeRead = true;
        void k.refreshHome();
      }
    });
  });
  return () => {
    offPanel();
    offEffect();
  };
}
