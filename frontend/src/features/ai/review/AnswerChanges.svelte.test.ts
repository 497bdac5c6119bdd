import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AnswerChanges from './AnswerChanges.svelte';
import type { Proposal } from './proposal';

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
  document.body.innerHTML = '';
});

describe('an answer with edits to the open note', () => {
  it('says the edits were applied after Apply, and offers them again after an undo', () => {
    const proposal: Proposal = { kind: 'edits', blocks: [{ search: 'old words', replace: 'new words' }], path: '/n/a.md', prose: 'Done.' };
    const props = $state({ note: 'Some old words here.' });
    const applied: string[] = [];
    const target = document.body.appendChild(document.createElement('div'));
    const instance = mount(AnswerChanges, {
      target,
      props: {
        proposal,
        content: '',
        get note() {
          return props.note;
        },
        editsActive: true,
        render: (m: string) => m,
        files: null,
        ui: null,
        onapplyedits: (text: string) => {
          applied.push(text);
          props.note = text;
        },
      },
    });
    cleanup = () => unmount(instance);
    flushSync();
    const button = () => target.querySelector<HTMLButtonElement>('.review-button')!;
    expect(button().textContent?.trim()).toBe('Review 1 change');
    button().click();
    flushSync();
    (target.querySelector('button.apply') as HTMLButtonElement).click();
    flushSync();
    expect(applied).toEqual(['Some new words here.']);
    expect(button().textContent?.trim()).toBe('1 change applied');
    expect(button().disabled).toBe(true);

    props.note = 'Some old words here.';
    flushSync();
    expect(button().textContent?.trim()).toBe('Review 1 change');
  });

  it('says it could not locate edits that never matched', () => {
    const proposal: Proposal = { kind: 'edits', blocks: [{ search: 'absent', replace: 'x' }], path: null, prose: '' };
    const target = document.body.appendChild(document.createElement('div'));
    const instance = mount(AnswerChanges, {
      target,
      props: { proposal, content: '', note: 'text', editsActive: true, render: (m: string) => m, files: null, ui: null, onapplyedits: () => {} },
    });
    cleanup = () => unmount(instance);
    flushSync();
    expect(target.querySelector('.review-button')?.textContent?.trim()).toBe("Couldn't locate edits, see details");
  });
});
