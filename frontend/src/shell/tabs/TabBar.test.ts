import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import TabBar from './TabBar.svelte';
import TabSwitcher from './TabSwitcher.svelte';
import type { TabView } from '../../state/tabs/tabs';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

const view = (id: string, name: string, extra: Partial<TabView> = {}): TabView => ({
  id,
  name,
  isUnsaved: false,
  kind: 'note',
  board: false,
  inbox: false,
  pending: false,
  ...extra,
});

const TABS: TabView[] = [
  view('home', 'Home', { kind: 'home' }),
  view('a', 'a.md', { pinned: true }),
  view('b', '', { isUnsaved: true, pending: true }),
  view('s', 'Studio', { kind: 'studio' }),
];

function showBar(tabs = TABS, activeId: string | null = 'a') {
  const calls = {
    onselect: vi.fn(),
    onclose: vi.fn(),
    oncloseall: vi.fn(),
    ontogglepin: vi.fn(),
    onreorder: vi.fn(),
  };
  const target = document.body.appendChild(document.createElement('div'));
  const instance = mount(TabBar, { target, props: { tabs, activeId, ...calls } });
  cleanup.push(() => unmount(instance));
  flushSync();
  const tabEls = () => [...target.querySelectorAll<HTMLElement>('[role="tab"]')];
  return { target, calls, tabEls };
}

const key = (el: Element, k: string) => el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));

describe('tab bar', () => {
  it('shows each tab with its name, title, marks and buttons', () => {
    const { target, tabEls } = showBar();
    expect(target.querySelector('[role="tablist"]')!.getAttribute('aria-label')).toBe('Open Tabs');
    expect(
      tabEls().map((t) => ({
        name: t.querySelector('.tab-name')!.textContent,
        title: t.title,
        classes: [...t.classList].filter((c) => c !== 'tab' && !c.startsWith('svelte-')).sort(),
        tabindex: t.tabIndex,
        pending: t.querySelector('.pending-dot')?.getAttribute('title') ?? null,
        pin: [t.querySelector('.tab-pin')!.getAttribute('title'), t.querySelector('.tab-pin')!.getAttribute('aria-label')],
        close: [t.querySelector('.tab-close')!.getAttribute('title'), t.querySelector('.tab-close')!.getAttribute('aria-label')],
      })),
    ).toEqual([
      { name: 'Home', title: 'Home', classes: [], tabindex: -1, pending: null, pin: ['Pin tab', 'Pin Tab'], close: ['Close tab', 'Close tab: Home'] },
      { name: 'a.md', title: 'a.md', classes: ['active', 'pinned'], tabindex: 0, pending: null, pin: ['Unpin tab', 'Unpin Tab'], close: ['Close tab', 'Close tab: a.md'] },
      {
        name: 'Untitled',
        title: 'Untitled (unsaved changes)',
        classes: ['unsaved'],
        tabindex: -1,
        pending: 'Has changes to review',
        pin: ['Pin tab', 'Pin Tab'],
        close: ['Close tab', 'Close tab: Untitled'],
      },
      { name: 'Studio', title: 'Studio', classes: ['studio-tab'], tabindex: -1, pending: null, pin: ['Pin tab', 'Pin Tab'], close: ['Close tab', 'Close tab: Studio'] },
    ]);
    expect(tabEls()[0]!.querySelector('[data-icon]')!.getAttribute('data-icon')).toBe('home');
  });

  it('selects on click, and its buttons close or pin without selecting', () => {
    const { calls, tabEls } = showBar();
    tabEls()[2]!.click();
    tabEls()[3]!.querySelector<HTMLElement>('.tab-close')!.click();
    tabEls()[1]!.querySelector<HTMLElement>('.tab-pin')!.click();
    expect(calls.onselect.mock.calls).toEqual([['b']]);
    expect(calls.onclose.mock.calls).toEqual([['s']]);
    expect(calls.ontogglepin.mock.calls).toEqual([['a']]);
  });

  it('moves the focus with the arrow keys, wrapping, and selects with Enter or Space', () => {
    const { calls, tabEls } = showBar();
    const focused = () => tabEls().indexOf(document.activeElement as HTMLElement);
    tabEls()[1]!.focus();
    for (const [k, expected] of [
      ['ArrowRight', 2],
      ['ArrowRight', 3],
      ['ArrowRight', 0],
      ['ArrowLeft', 3],
      ['Home', 0],
      ['ArrowLeft', 3],
      ['End', 3],
    ] as const) {
      key(document.activeElement!, k);
      expect(focused(), k).toBe(expected);
    }
    key(tabEls()[2]!, 'Enter');
    key(tabEls()[0]!, ' ');
    key(tabEls()[2]!.querySelector('.tab-close')!, 'Enter'); // the button's own key, not the tab's
    expect(calls.onselect.mock.calls).toEqual([['b'], ['home']]);
  });

  it('keeps one tab in the tab order when none is active', () => {
    const { tabEls } = showBar(TABS, null);
    expect(tabEls().map((t) => t.tabIndex)).toEqual([0, -1, -1, -1]);
  });

  it('offers pin, close and close all on right click', () => {
    const { calls, tabEls } = showBar();
    const menuLabels = () => [...document.querySelectorAll('[role="menu"] [role="menuitem"]')].map((b) => b.textContent?.trim());
    tabEls()[1]!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 40, clientY: 10 }));
    flushSync();
    expect(menuLabels()).toEqual(['Unpin Tab', 'Close Tab', 'Close All Tabs']);
    expect(document.querySelectorAll('[role="menu"] [role="separator"]')).toHaveLength(1);
    [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')][2]!.click();
    flushSync();
    expect(calls.oncloseall).toHaveBeenCalledOnce();
    expect(document.querySelector('[role="menu"]')).toBeNull();

    tabEls()[2]!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 140, clientY: 10 }));
    flushSync();
    expect(menuLabels()[0]).toBe('Pin Tab');
    [...document.querySelectorAll<HTMLElement>('[role="menuitem"]')][1]!.click();
    expect(calls.onclose.mock.calls).toEqual([['b']]);
  });

  it('reorders by dragging, showing where the tab will land', () => {
    const { target, calls, tabEls } = showBar();
    tabEls().forEach((el, i) => {
      el.getBoundingClientRect = () => ({ left: i * 100, width: 100, top: 0, height: 30, right: i * 100 + 100, bottom: 30 }) as DOMRect;
    });
    const transfer = { data: {} as Record<string, string>, effectAllowed: '', dropEffect: '', setData(t: string, v: string) { this.data[t] = v; }, setDragImage: vi.fn() };
    const drag = (el: Element, type: string, clientX = 0) => {
      const e = new MouseEvent(type, { bubbles: true, cancelable: true, clientX });
      Object.defineProperty(e, 'dataTransfer', { value: transfer });
      el.dispatchEvent(e);
      flushSync();
      return e;
    };
    const strip = target.querySelector('[role="tablist"]')!;
    const indicatorBefore = () => {
      const ind = strip.querySelector('.drop-indicator');
      return ind ? ((ind.nextElementSibling as HTMLElement | null)?.dataset.tabId ?? 'end') : null;
    };

    // A drag from somewhere else is not ours.
    const foreign = drag(strip, 'dragover', 120);
    expect(foreign.defaultPrevented).toBe(false);

    drag(tabEls()[3]!, 'dragstart');
    expect(transfer.data['text/plain']).toBe('3');
    expect(transfer.effectAllowed).toBe('move');
    expect(transfer.setDragImage).toHaveBeenCalledOnce();
    expect(tabEls()[3]!.classList.contains('dragging')).toBe(true);

    // Other centres: 50, 150, 250. At x = 160 two lie at or left of the pointer.
    expect(drag(strip, 'dragover', 160).defaultPrevented).toBe(true);
    expect(indicatorBefore()).toBe('b');
    drag(strip, 'dragover', 400);
    expect(indicatorBefore()).toBe('end');
    drag(strip, 'dragover', 10);
    expect(indicatorBefore()).toBe('home');
    drag(strip, 'drop', 10);
    expect(calls.onreorder.mock.calls).toEqual([[{ fromIndex: 3, toIndex: 0 }]]);
    expect(indicatorBefore()).toBeNull();
    expect(target.querySelector('.dragging')).toBeNull();
  });

  it('scrolls the strip sideways with the mouse wheel when it overflows', () => {
    const { target } = showBar();
    const strip = target.querySelector<HTMLElement>('[role="tablist"]')!;
    Object.defineProperty(strip, 'scrollWidth', { value: 900 });
    Object.defineProperty(strip, 'clientWidth', { value: 300 });
    const wheel = new WheelEvent('wheel', { deltaY: 120, cancelable: true, bubbles: true });
    strip.dispatchEvent(wheel);
    expect(strip.scrollLeft).toBe(120);
    expect(wheel.defaultPrevented).toBe(true);
  });

  it('opens the switcher from "All open tabs" when the strip overflows', async () => {
    vi.spyOn(HTMLElement.prototype, 'scrollWidth', 'get').mockReturnValue(900);
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(300);
    const { target } = showBar();
    await tick();
    await tick();
    flushSync();
    const button = target.querySelector<HTMLButtonElement>('button[aria-label="All open tabs"]')!;
    expect(button.title).toBe('All open tabs');
    button.getBoundingClientRect = () => ({ left: 570, right: 600, top: 0, bottom: 30, width: 30, height: 30 }) as DOMRect;
    button.click();
    flushSync();
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Find an open tab');
    expect([dialog.style.left, dialog.style.top]).toEqual(['340px', '34px']);
    button.click();
    flushSync();
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});

describe('tab switcher', () => {
  function showSwitcher(at = { x: 20, y: 20 }) {
    const onselect = vi.fn();
    const onclose = vi.fn();
    const target = document.body.appendChild(document.createElement('div'));
    const instance = mount(TabSwitcher, { target, props: { tabs: TABS, activeId: 'a', at, onselect, onclose } });
    cleanup.push(() => unmount(instance));
    flushSync();
    const input = target.querySelector('input')!;
    const type = (text: string) => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      flushSync();
    };
    const options = () => [...target.querySelectorAll('[role="option"]')].map((o) => o.querySelector('.switcher-name')!.textContent);
    return { target, input, type, options, onselect, onclose };
  }

  it('filters by name, finding tabs without a name by "untitled"', async () => {
    const { target, input, type, options } = showSwitcher();
    await tick();
    expect(document.activeElement).toBe(input);
    expect(input.placeholder).toBe('Find a tab...');
    expect(target.querySelector('[role="listbox"]')!.getAttribute('aria-label')).toBe('Open tabs');
    expect(options()).toEqual(['Home', 'a.md', 'Untitled', 'Studio']);
    type('UNTITLED');
    expect(options()).toEqual(['Untitled']);
    expect(target.querySelector('[role="option"] .unsaved-dot')!.getAttribute('title')).toBe('Unsaved changes');
    type('zzz');
    expect(options()).toEqual([]);
    expect(target.querySelector('.switcher-empty')!.textContent).toBe('No open tabs match.');
  });

  it('marks the active tab with a check', () => {
    const { target } = showSwitcher();
    const icons = [...target.querySelectorAll('[role="option"]')].map((o) => o.querySelector('[data-icon]')?.getAttribute('data-icon') ?? null);
    expect(icons).toEqual(['home', 'check', null, 'sparkles']);
  });

  it('moves the highlight with the arrows, clamped, and opens the highlighted tab with Enter', () => {
    const { input, onselect, onclose, target } = showSwitcher();
    const highlighted = () => [...target.querySelectorAll('[role="option"]')].findIndex((o) => o.getAttribute('aria-selected') === 'true');
    key(input, 'ArrowUp');
    flushSync();
    expect(highlighted()).toBe(0);
    for (let i = 0; i < 5; i++) key(input, 'ArrowDown');
    flushSync();
    expect(highlighted()).toBe(3);
    key(input, 'ArrowUp');
    key(input, 'Enter');
    expect(onselect.mock.calls).toEqual([['b']]);
    expect(onclose).toHaveBeenCalled();
  });

  it('closes on Escape and on a press outside it', () => {
    const first = showSwitcher();
    key(first.input, 'Escape');
    expect(first.onclose).toHaveBeenCalledOnce();
    const outside = document.body.appendChild(document.createElement('button'));
    outside.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }));
    expect(first.onclose).toHaveBeenCalledTimes(2);
  });

  it('stays 8 px inside the window', () => {
    const { target } = showSwitcher({ x: window.innerWidth - 10, y: -30 });
    const dialog = target.querySelector<HTMLElement>('[role="dialog"]')!;
    expect([dialog.style.left, dialog.style.top]).toEqual([`${window.innerWidth - 260 - 8}px`, '8px']);
  });
});
