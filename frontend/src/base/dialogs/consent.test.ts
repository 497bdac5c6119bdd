import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import CloudConsent from './CloudConsent.svelte';
import { requestCloudConsent } from './service';

const cloudList = vi.fn();
vi.mock('../bridge', () => ({
  invoke: (name: string) => (name === 'cloud_list' ? cloudList() : Promise.reject(`Command ${name} not found`)),
  errorText: String,
}));

let instance: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (instance) unmount(instance);
  instance = null;
  document.body.innerHTML = '';
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  flushSync();
};

function show() {
  const target = document.body.appendChild(document.createElement('div'));
  instance = mount(CloudConsent, { target });
  return target;
}

describe('cloud consent dialog', () => {
  it.each([
    // Answers are made when a case runs: a rejection made while the table is built would go
    // unhandled until then.
    ['the configured label', () => Promise.resolve([{ id: 'anthropic', label: 'Anthropic' }]), 'Anthropic'],
    ['the id when the providers cannot be listed', () => Promise.reject('Command cloud_list not found'), 'anthropic'],
  ])('names the provider by %s and answers true on its button', async (_case, answer, name) => {
    cloudList.mockImplementationOnce(answer);
    const target = show();
    const consent = requestCloudConsent('anthropic');
    await settle();
    const dialog = target.querySelector('[role="alertdialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Confirm cloud use');
    expect(dialog.querySelector('h2')!.textContent).toBe(`This Action Will Use ${name}`);
    const use = [...dialog.querySelectorAll('button')].find((b) => b.textContent === `Use ${name}`)!;
    use.click();
    expect(await consent).toBe(true);
  });

  it('answers false when the view goes away with a request open', async () => {
    cloudList.mockReturnValue(Promise.resolve([]));
    show();
    const consent = requestCloudConsent('openai');
    await settle();
    unmount(instance!);
    instance = null;
    expect(await consent).toBe(false);
  });
});
