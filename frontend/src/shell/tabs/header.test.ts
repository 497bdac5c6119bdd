import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount, type Component, type ComponentProps } from 'svelte';
import type { NoteMode } from '../../state/workspace/api';
import ModeSwitch from './ModeSwitch.svelte';
import Toolbar from './Toolbar.svelte';
import type { ToolbarFlags } from '../../state/tabs/toolbar';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

type ModeProps = ComponentProps<typeof ModeSwitch>;
type ToolbarProps = ComponentProps<typeof Toolbar>;

function show(component: typeof ModeSwitch, props: ModeProps): HTMLElement;
function show(component: typeof Toolbar, props: ToolbarProps): HTMLElement;
function show(component: typeof ModeSwitch | typeof Toolbar, props: ModeProps | ToolbarProps): HTMLElement {
  const target = document.body.appendChild(document.createElement('div'));
  const instance = mount(component as Component<ModeProps | ToolbarProps>, { target, props });
  cleanup.push(() => unmount(instance));
  flushSync();
  return target;
}

describe('mode switch', () => {
  it.each([
    ['/w/a.md', '', 'split', [['Viewer', 'false'], ['Split View', 'true'], ['Editor', 'false'], ['Visual Editor', 'false']]],
    ['/w/a.txt', '', 'editor', [['Viewer', 'false'], ['Editor', 'true']]],
    ['/w/kanban.md', '', 'board', [['Task Board', 'true'], ['Markdown', 'false']]],
  ] as [string, string, NoteMode, string[][]][])('for %s in %s mode shows its buttons with the current one pressed', (path, text, mode, expected) => {
    const target = show(ModeSwitch, { path, text, mode, onselect: () => {} });
    expect(target.querySelector('[role="group"]')!.getAttribute('aria-label')).toBe('View mode');
    expect([...target.querySelectorAll('button')].map((b) => [b.textContent, b.getAttribute('aria-pressed')])).toEqual(expected);
  });

  it('reports the chosen mode and shows nothing for a note without modes', () => {
    const onselect = vi.fn();
    const target = show(ModeSwitch, { path: '/w/kanban.md', text: '', mode: 'board', onselect });
    [...target.querySelectorAll('button')][1]!.click();
    expect(onselect.mock.calls).toEqual([['editor']]);
    expect(show(ModeSwitch, { path: '/w/data.bin', text: '', mode: 'viewer', onselect }).querySelector('[role="group"]')).toBeNull();
  });
});

const FLAGS: ToolbarFlags = { noteTab: true, previewTab: false, audioExportRunning: true, typewriterMode: true, inboxCount: 2 };

describe('toolbar', () => {
  it('shows every item with its label and palette command when it fits', () => {
    const onaction = vi.fn();
    const target = show(Toolbar, { flags: FLAGS, onaction });
    const buttons = [...target.querySelectorAll<HTMLButtonElement>('[role="toolbar"] > button')];
    expect(buttons.map((b) => [b.getAttribute('aria-label'), b.dataset.affordance ?? null])).toEqual([
      ['Toggle Sidebar', 'toggleSidebar'],
      ['Home', 'openHome'],
      ['Day Planner', 'openPlanner'],
      ['Inbox, 2 to sort', 'openInbox'],
      ['New File', 'newFile'],
      ['New Canvas', 'newCanvas'],
      ['New Task Board', 'newBoard'],
      ['Open File', 'openFile'],
      ['Save', 'save'],
      ['Save As', 'saveAs'],
      ['Export', 'export'],
      ['Note Map', 'openGraph'],
      ['Version History', 'versionHistory'],
      ['Export Audio', 'exportAudio'],
      ['Typewriter Mode', 'toggleTypewriterMode'],
      ['Zen Mode', 'toggleZenMode'],
      ['Settings', 'openSettings'],
      ['Help & Guide', 'openGuide'],
    ]);
    const byLabel = (label: string) => buttons.find((b) => b.getAttribute('aria-label') === label)!;
    expect(byLabel('Export Audio').disabled).toBe(true);
    expect(byLabel('Export Audio').getAttribute('aria-busy')).toBe('true');
    expect(byLabel('Typewriter Mode').getAttribute('aria-pressed')).toBe('true');
    expect(byLabel('Inbox, 2 to sort').querySelector('.tool-badge')!.textContent).toBe('2');
    expect(target.querySelectorAll('[data-affordance="openHome"]')).toHaveLength(1); // the measuring copies carry none
    byLabel('Save').click();
    expect(onaction).toHaveBeenCalledWith('save', byLabel('Save'));
  });

  it('moves what does not fit into "More Tools"', async () => {
    // Every item measures 40 px (46 with the gap), dividers included; the toolbar is 300 px wide.
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width: 40, height: 30, left: 0, top: 0, right: 40, bottom: 30 } as DOMRect);
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(300);
    const onaction = vi.fn();
    const target = show(Toolbar, { flags: { ...FLAGS, noteTab: false }, onaction });
    await tick();
    await tick();
    flushSync();
    const shown = [...target.querySelectorAll<HTMLButtonElement>('[role="toolbar"] > button')].map((b) => b.getAttribute('aria-label'));
    // Budget 260 px: five slots of 46 px; the divider after the inbox takes the fifth.
    expect(shown).toEqual(['Toggle Sidebar', 'Home', 'Day Planner', 'Inbox, 2 to sort', 'More Tools']);
    expect(target.querySelector('[role="toolbar"] > [role="separator"]')).toBeNull();

    target.querySelector<HTMLButtonElement>('[aria-label="More Tools"]')!.click();
    flushSync();
    const menu = document.querySelector('[role="menu"]')!;
    expect(menu.getAttribute('aria-label')).toBe('More Tools');
    const entries = [...menu.children].map((el) => (el.getAttribute('role') === 'separator' ? '|' : el.textContent?.trim()));
    expect(entries).toEqual([
      'New File',
      'New Canvas',
      'New Task Board',
      'Open File',
      'Save',
      'Save As',
      '|',
      'Note Map',
      'Version History',
      'Export Audio',
      '|',
      'Typewriter Mode',
      'Zen Mode',
      '|',
      'Settings',
      'Help & Guide',
    ]);
    const zen = [...menu.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].find((b) => b.textContent?.trim() === 'Zen Mode')!;
    zen.click();
    flushSync();
    expect(onaction.mock.calls[0]![0]).toBe('toggleZenMode');
    expect(document.querySelector('[role="menu"]')).toBeNull();
  });
});
