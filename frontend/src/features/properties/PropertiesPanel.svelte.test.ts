import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import PropertiesPanel from './PropertiesPanel.svelte';
import { COLLAPSED_KEY } from '../../state/knowledge/properties';

let cleanup: (() => void)[] = [];
afterEach(() => {
  cleanup.forEach((f) => f());
  cleanup = [];
  document.body.innerHTML = '';
  localStorage.clear();
});

function show(initial: string) {
  const target = document.body.appendChild(document.createElement('div'));
  const props = $state({ content: initial, onupdatecontent: (text: string) => void (props.content = text) });
  const instance = mount(PropertiesPanel, { target, props });
  cleanup.push(() => unmount(instance));
  flushSync();
  return { target, props };
}

const button = (root: Element, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;

function type(input: HTMLInputElement, value: string, event = 'change') {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.dispatchEvent(new Event(event, { bubbles: true }));
  flushSync();
}

describe('the properties panel', () => {
  it('shows a date as the file writes it, takes a typed date and refuses one that is not a date', () => {
    const { target, props } = show('---\ndue: 2026-06-30\n---\nBody');
    const field = target.querySelector('input[aria-label="due value"]') as HTMLInputElement;
    expect(field.value).toBe('2026-06-30');
    type(field, '2026-02-30');
    expect(props.content).toBe('---\ndue: 2026-06-30\n---\nBody');
    expect(field.value).toBe('2026-06-30');
    type(field, ' 2026-07-01 ');
    expect(props.content).toBe('---\ndue: 2026-07-01\n---\nBody');
  });

  it('adds a list item and writes the note text back', () => {
    const { target, props } = show('---\ntags: [a, b]\n---\nBody');
    expect(target.querySelector('.header')?.textContent).toContain('Properties');
    const add = target.querySelector('input[aria-label="Add list item"]') as HTMLInputElement;
    add.value = 'c';
    add.dispatchEvent(new Event('input', { bubbles: true }));
    add.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(props.content).toBe('---\ntags: [a, b, c]\n---\nBody');
  });

  it('shows a bad number in the error line and writes nothing', () => {
    const { target, props } = show('---\nrating: 4\n---\nBody');
    type(target.querySelector('input[aria-label="rating value"]') as HTMLInputElement, '');
    expect(props.content).toBe('---\nrating: 4\n---\nBody');
    const rename = target.querySelector('input[aria-label="Property name"]') as HTMLInputElement;
    type(rename, '  ');
    expect(target.querySelector('.row-error')?.textContent).toBe('Enter a property name.');
  });

  it('offers the YAML editor for front matter that does not parse, and keeps it open on errors', () => {
    const { target, props } = show('---\na: [1\n---\nBody');
    expect(target.querySelector('.unsupported')?.textContent).toContain('This frontmatter could not be parsed as YAML.');
    button(target, 'Edit as YAML').click();
    flushSync();
    const area = target.querySelector('textarea') as HTMLTextAreaElement;
    expect(area.value).toBe('a: [1');
    area.value = '- not a mapping';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    button(target, 'Save').click();
    flushSync();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe(
      'That YAML could not be saved: frontmatter must be a set of key: value properties.',
    );
    area.value = 'a: [1]';
    area.dispatchEvent(new Event('input', { bubbles: true }));
    button(target, 'Save').click();
    flushSync();
    expect(props.content).toBe('---\na: [1]\n---\nBody');
    expect(target.querySelector('textarea')).toBeNull();
  });

  it('adds the first property to a note without front matter', () => {
    const { target, props } = show('Body');
    button(target, 'Add Properties').click();
    flushSync();
    const name = target.querySelector('.add-row input') as HTMLInputElement;
    type(name, 'done', 'input');
    (target.querySelector('select') as HTMLSelectElement).value = 'checkbox';
    target.querySelector('select')?.dispatchEvent(new Event('change', { bubbles: true }));
    button(target, 'Add').click();
    flushSync();
    expect(props.content).toBe('---\ndone: false\n---\nBody');
  });

  it('remembers the collapsed state', () => {
    const { target } = show('---\na: 1\n---\n');
    (target.querySelector('.header') as HTMLButtonElement).click();
    flushSync();
    expect(localStorage.getItem(COLLAPSED_KEY)).toBe('true');
    expect(target.querySelector('.header')?.getAttribute('aria-expanded')).toBe('false');
    expect(target.querySelector('.row')).toBeNull();
  });
});
