import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import type { SyncStage, SyncStatus } from '../../base/model';

// The back end as a table of answers per command; a function answers from the call's arguments.
type Answer = unknown | ((args: Record<string, unknown>) => unknown);
const answers = new Map<string, Answer[]>();
const calls: { name: string; args: Record<string, unknown> }[] = [];
vi.mock('../../base/bridge', async (original) => ({
  ...(await original<typeof import('../../base/bridge')>()),
  invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    const queue = answers.get(name) ?? [];
    const next = queue.length > 1 ? queue.shift() : queue[0];
    const value = typeof next === 'function' ? (next as (a: Record<string, unknown>) => unknown)(args) : next;
    if (value instanceof Error) throw value.message;
    return value ?? null;
  }),
}));

const { default: SyncScreen } = await import('./SyncScreen.svelte');
const { default: SignInPanel } = await import('./SignInPanel.svelte');
const { default: RegistrationWizard } = await import('./RegistrationWizard.svelte');

const status = (over: Partial<SyncStatus> = {}): SyncStatus => ({
  stage: 'signed_in',
  email: 'a@b.c',
  syncRunning: false,
  lastOutcome: null,
  baseUrl: '',
  upgradeRequired: false,
  deviceNameDefault: 'host',
  holdsKeys: true,
  ...over,
});
const fail = (code: string) => new Error(code);

let target: HTMLElement;
let component: ReturnType<typeof mount> | null = null;
beforeEach(() => {
  answers.clear();
  calls.length = 0;
  answers.set('sync_list_roots', [[]]);
  answers.set('sync_list_devices', [[]]);
  answers.set('is_debug_build', [false]);
  target = document.createElement('div');
  document.body.append(target);
});
afterEach(() => {
  if (component) unmount(component);
  component = null;
  target.remove();
});

async function settle() {
  for (let i = 0; i < 10; i++) {
    await tick();
    await new Promise((r) => setTimeout(r, 0));
  }
  flushSync();
}
const button = (name: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);
const field = (label: string) =>
  [...target.querySelectorAll('label')].find((l) => l.textContent?.trim().startsWith(label))?.querySelector('input') ??
  (target.querySelector(`#${[...target.querySelectorAll('label')].find((l) => l.textContent?.trim() === label)?.htmlFor}`) as HTMLInputElement | null);
function type(label: string, value: string) {
  const input = field(label)!;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}
const called = (name: string) => calls.filter((c) => c.name === name);

describe('the Sync screen', () => {
  it('a locked account shows only the unlock panel, and Retry reads the status whether or not it opened', async () => {
    answers.set('sync_state', [status({ stage: 'locked' })]);
    answers.set('sync_unlock', [fail('auth_required')]);
    component = mount(SyncScreen, { target, props: {} });
    await settle();
    const card = target.querySelector('[data-testid="sync-status-card"]')!;
    expect(card.querySelectorAll('button')).toHaveLength(0);
    expect(target.textContent).toContain('Unlock Required');
    const reads = called('sync_state').length;
    button('Retry')!.click();
    await settle();
    expect(called('sync_state').length).toBe(reads + 1);
    expect(target.textContent).toContain('Still locked. Unlock your OS keyring or keychain, then retry.');
  });

  it('password change and deletion stay disabled until every field is right', async () => {
    answers.set('sync_state', [status()]);
    component = mount(SyncScreen, { target, props: {} });
    await settle();
    button('Change Password')!.click();
    flushSync();
    const submit = () => [...target.querySelectorAll('button[type="submit"]')].find((b) => b.textContent?.trim() === 'Change Password') as HTMLButtonElement;
    const cases: [string, string, string, boolean][] = [
      ['abcdefghi', 'abcdefghi', '123456', false],
      ['abcdefghij', 'abcdefghiJ', '123456', false],
      ['abcdefghij', 'abcdefghij', '12345', false],
      ['abcdefghij', 'abcdefghij', '123456', true],
    ];
    for (const [pw, confirmation, code, enabled] of cases) {
      type('New password', pw);
      type('Confirm new password', confirmation);
      type('Two-factor code', code);
      expect(submit().disabled, `${pw} / ${confirmation} / ${code}`).toBe(!enabled);
    }
    button('Cancel')!.click();
    flushSync();
    button('Delete Account')!.click();
    flushSync();
    const remove = () => button('Delete Account Permanently') as HTMLButtonElement;
    type('Type DELETE to confirm', 'delete');
    type('Two-factor code', '123456');
    expect(remove().disabled).toBe(true);
    type('Type DELETE to confirm', 'DELETE');
    expect(remove().disabled).toBe(false);
    answers.set('sync_account_delete', [null]);
    answers.set('sync_state', [status({ stage: 'signed_out', email: null })]);
    remove().click();
    await settle();
    expect(called('sync_account_delete').map((c) => c.args)).toEqual([{ totpCode: '123456' }]);
    expect(target.querySelector('[data-testid="sync-chip"]')?.textContent).toBe('Not Set Up');
  });

  it('a failed command shows the sentence of its code with the wait it carries', async () => {
    answers.set('sync_state', [status()]);
    answers.set('sync_now', [fail('rate_limited:30')]);
    component = mount(SyncScreen, { target, props: {} });
    await settle();
    button('Sync Now')!.click();
    await settle();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe('Too many attempts. Try again in 30 seconds.');
  });
});

describe('the sign-in panel', () => {
  const props = (over: { stage?: SyncStage } = {}) => ({
    stage: 'signed_out' as SyncStage,
    deviceNameDefault: 'host',
    currentEmail: null as string | null,
    holdsKeys: true,
    refresh: vi.fn(async () => null),
    onClose: vi.fn(),
    ...over,
  });

  it.each([
    ['the second attempt succeeds', [fail('unlock_required'), null], null],
    ['the second attempt is refused again', [fail('unlock_required'), fail('unlock_required')], 'This device has locked account data for this account. Unlock it to continue.'],
  ])('a sign-in refused with unlock_required unlocks and tries once more: %s', async (_name, logins, message) => {
    answers.set('sync_login', logins);
    component = mount(SignInPanel, { target, props: props() });
    await settle();
    type('Email', ' me@x.y ');
    type('Password', 'secret password');
    type('Device Name', '  ');
    button('Continue')!.click();
    await settle();
    expect(called('sync_login').map((c) => c.args)).toEqual([
      { email: 'me@x.y', passphrase: 'secret password' },
      { email: 'me@x.y', passphrase: 'secret password' },
    ]);
    expect(called('sync_unlock')).toHaveLength(1);
    expect(target.querySelector('[role="alert"]')?.textContent ?? null).toBe(message);
    // The password is cleared only after a step that succeeded.
    expect(field('Password')!.value).toBe(message ? 'secret password' : '');
  });

  it('opening in the securing stage saves the key by itself, then closes', async () => {
    answers.set('sync_login_persist_kek', [null]);
    const p = props({ stage: 'awaiting_login_kek_persist' });
    component = mount(SignInPanel, { target, props: p });
    await settle();
    expect(called('sync_login_persist_kek')).toHaveLength(1);
    expect(p.onClose).toHaveBeenCalledOnce();
  });
});

describe('the registration wizard', () => {
  const props = (stage: SyncStage) => ({ stage, deviceNameDefault: 'host', currentEmail: 'a@b.c', refresh: vi.fn(async () => null), onClose: vi.fn() });

  it('Start Over sends nothing and clears the fields; Continue then starts a new registration', async () => {
    component = mount(RegistrationWizard, { target, props: props('email_verified') });
    await settle();
    type('Password', 'abcdefghij');
    type('Confirm Password', 'abcdefghij');
    const before = calls.length;
    button('Start Over')!.click();
    await settle();
    expect(calls.length).toBe(before);
    expect(target.textContent).toContain('Create Your Sync Account');
    type('Email', 'new@x.y');
    button('Continue')!.click();
    await settle();
    expect(called('sync_begin_registration').map((c) => c.args)).toEqual([{ email: 'new@x.y' }]);
  });

  it('the password step needs ten characters and a matching confirmation', async () => {
    component = mount(RegistrationWizard, { target, props: props('email_verified') });
    await settle();
    const cont = () => button('Continue') as HTMLButtonElement;
    for (const [pw, confirmation, enabled] of [
      ['abcdefghi', 'abcdefghi', false],
      ['abcdefghij', '', false],
      ['abcdefghij', 'abcdefghik', false],
      ['abcdefghij', 'abcdefghij', true],
    ] as const) {
      type('Password', pw);
      type('Confirm Password', confirmation);
      expect(cont().disabled, `${pw} / ${confirmation}`).toBe(!enabled);
    }
  });

  it('a setup resumed after the code was shown asks for the code without a QR code', async () => {
    component = mount(RegistrationWizard, { target, props: props('totp_shown') });
    await settle();
    expect(target.querySelector('svg.qr')).toBeNull();
    expect(target.textContent).toContain('Your authenticator app should already have Vellumly added');
    expect(field('6-Digit Code')).not.toBeNull();
    expect(called('sync_totp_enroll')).toHaveLength(0);
  });

  it('a setup resumed while enrolling enrols by itself and draws the QR code', async () => {
    answers.set('sync_totp_enroll', [{ otpauthUri: 'otpauth://totp/V:a?secret=JBSWY3DPEHPK3PXP', secret: 'JBSWY3DPEHPK3PXP' }]);
    component = mount(RegistrationWizard, { target, props: props('awaiting_totp_enroll') });
    await settle();
    expect(called('sync_totp_enroll')).toHaveLength(1);
    expect(target.querySelector('svg.qr')?.getAttribute('aria-label')).toBe('Two-factor authentication QR code');
  });
});
