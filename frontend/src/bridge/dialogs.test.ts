// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { dialogTitle, promptForPath } from './dialogs';

function answer(value: string, button: 'ok' | 'cancel'): Promise<string | null> {
  const pending = promptForPath('Open', '/home/u/');
  const dialog = document.querySelector('dialog.vellumly-path-dialog');
  if (!dialog) throw new Error('no dialog shown');
  (dialog.querySelector('input') as HTMLInputElement).value = value;
  const submitter = dialog.querySelector(`button[value="${button}"]`) as HTMLButtonElement;
  const form = dialog.querySelector('form') as HTMLFormElement;
  form.dispatchEvent(new SubmitEvent('submit', { submitter, cancelable: true }));
  return pending;
}

describe('the in-page path dialog of the browser door', () => {
  it.each([
    ['  /home/u/a.md \n', 'ok', '/home/u/a.md'],
    ['/home/u/a.md', 'cancel', null],
    ['   ', 'ok', null],
  ] as const)('%j with %s answers %j and goes away', async (typed, button, expected) => {
    await expect(answer(typed, button)).resolves.toBe(expected);
    expect(document.querySelector('dialog.vellumly-path-dialog')).toBeNull();
  });

  it('names what it asks for when the caller gives no title', () => {
    expect(dialogTitle({ directory: true }, false)).toBe('Folder (full path)');
    expect(dialogTitle({}, true)).toBe('Save as (full path)');
    expect(dialogTitle({ title: 'Save As' }, true)).toBe('Save As');
  });
});
