// The modal dialog service, notices, screen-reader announcements and the cloud-use consent.
// Screens call these functions; the views mounted once by the frame render the stores.
import { writable, get } from 'svelte/store';
import { errorText as bridgeErrorText } from '../bridge';

export interface DialogField {
  name: string;
  label: string;
  placeholder?: string;
  initialValue?: string;
  hint?: string;
  required?: boolean;
}

export type FormValues = Record<string, string>;

export interface DialogRequest {
  title: string;
  message: string;
  confirmLabel: string;
  cancelLabel: string | null;
  danger: boolean;
  fields: DialogField[];
  validate?: (values: FormValues) => string | null | undefined;
  resolve: (ok: boolean, values: FormValues | null) => void;
  /** A third answer beside confirm and cancel (Don't Save); Escape and the backdrop still cancel. */
  alternative?: { label: string; chosen: () => void };
}

export const dialogStore = writable<DialogRequest | null>(null);

// A newer request replaces the one shown. The replaced one is answered as cancelled, so its
// caller's clean-up (a busy flag, a finally block) still runs instead of waiting forever.
function show(request: DialogRequest) {
  const replaced = get(dialogStore);
  dialogStore.set(request);
  replaced?.resolve(false, null);
}

export function answer(ok: boolean, values: FormValues | null = null): void {
  const request = get(dialogStore);
  if (!request) return;
  dialogStore.set(null);
  request.resolve(ok, values);
}

/** The third answer of a dialog that offers one; the dialog closes. */
export function answerAlternative(): void {
  const request = get(dialogStore);
  if (!request?.alternative) return;
  dialogStore.set(null);
  request.alternative.chosen();
}

export type SaveChoice = 'save' | 'discard' | 'cancel';

/**
 * Asks whether to save text that would otherwise be lost: Save, Don't Save or Cancel. Only the
 * Don't Save button discards; Escape, a click outside and a newer dialog all mean Cancel.
 */
export function askToSave(message: string, options: { title?: string; saveLabel?: string; discardLabel?: string } = {}): Promise<SaveChoice> {
  return new Promise((resolve) =>
    show({
      title: options.title ?? 'Unsaved Changes',
      message,
      confirmLabel: options.saveLabel ?? 'Save',
      cancelLabel: 'Cancel',
      danger: false,
      fields: [],
      resolve: (ok) => resolve(ok ? 'save' : 'cancel'),
      alternative: { label: options.discardLabel ?? "Don't Save", chosen: () => resolve('discard') },
    }),
  );
}

export interface ConfirmOptions {
  title?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

export function confirm(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  return new Promise((resolve) =>
    show({
      title: options.title ?? 'Confirm',
      message,
      confirmLabel: options.confirmLabel ?? 'OK',
      cancelLabel: options.cancelLabel ?? 'Cancel',
      danger: options.danger ?? false,
      fields: [],
      resolve: (ok) => resolve(ok),
    }),
  );
}

export function alert(message: string, options: { title?: string } = {}): Promise<void> {
  return new Promise((resolve) =>
    show({
      title: options.title ?? 'Notice',
      message,
      confirmLabel: 'OK',
      cancelLabel: null,
      danger: false,
      fields: [],
      resolve: () => resolve(),
    }),
  );
}

// A user-facing failure: the title, the message, then the error text after a blank line.
export function alertFailure(title: string, message: string, error: unknown): Promise<void> {
  return alert(`${message}\n\n${errorText(error)}`, { title });
}

export interface FormOptions {
  title: string;
  message?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  fields: DialogField[];
  validate?: (values: FormValues) => string | null | undefined;
}

export function form(options: FormOptions): Promise<FormValues | null> {
  return new Promise((resolve) =>
    show({
      title: options.title,
      message: options.message ?? '',
      confirmLabel: options.confirmLabel ?? 'OK',
      cancelLabel: options.cancelLabel ?? 'Cancel',
      danger: false,
      fields: options.fields,
      validate: options.validate,
      resolve: (ok, values) => resolve(ok ? (values ?? {}) : null),
    }),
  );
}

export interface PromptOptions {
  title: string;
  message?: string;
  label: string;
  placeholder?: string;
  initialValue?: string;
  hint?: string;
  required?: boolean;
  confirmLabel?: string;
  cancelLabel?: string;
  validate?: (value: string) => string | null | undefined;
}

export async function prompt(options: PromptOptions): Promise<string | null> {
  const validate = options.validate;
  const values = await form({
    title: options.title,
    message: options.message,
    confirmLabel: options.confirmLabel,
    cancelLabel: options.cancelLabel,
    fields: [
      {
        name: 'value',
        label: options.label,
        placeholder: options.placeholder,
        initialValue: options.initialValue,
        hint: options.hint,
        required: options.required,
      },
    ],
    validate: validate ? (v) => validate(v.value ?? '') : undefined,
  });
  return values ? (values.value ?? '') : null;
}

// The submit rule of the dialog component: the first blank required field, then validate.
export function submitError(request: Pick<DialogRequest, 'fields' | 'validate'>, values: FormValues): string | null {
  for (const field of request.fields) {
    if (field.required && (values[field.name] ?? '').trim() === '') return `${field.label} is required.`;
  }
  return request.validate?.(values) || null;
}

// ---- notices

export type NoticeKind = 'info' | 'success' | 'warning' | 'error';
export interface Notice {
  id: number;
  message: string;
  kind: NoticeKind;
  expiresAt: number | null;
}

export const DEFAULT_NOTICE_TIMEOUT_MS = 4000;
export const VISIBLE_NOTICES = 3;

export const noticeStore = writable<Notice[]>([]);
let nextNoticeId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

export function notify(message: string, options: { kind?: NoticeKind; timeoutMs?: number } = {}): number {
  const id = nextNoticeId++;
  const timeoutMs = options.timeoutMs ?? DEFAULT_NOTICE_TIMEOUT_MS;
  const notice: Notice = {
    id,
    message,
    kind: options.kind ?? 'info',
    expiresAt: timeoutMs > 0 ? Date.now() + timeoutMs : null,
  };
  noticeStore.update((list) => [...list, notice]);
  if (timeoutMs > 0) timers.set(id, setTimeout(() => dismiss(id), timeoutMs));
  return id;
}

export function dismiss(id: number): void {
  const timer = timers.get(id);
  if (timer !== undefined) clearTimeout(timer);
  timers.delete(id);
  noticeStore.update((list) => list.filter((n) => n.id !== id));
}

export function dismissAll(): void {
  for (const n of get(noticeStore)) dismiss(n.id);
}

// What the stack shows: the newest few, oldest first, and how many more are hidden.
export function visibleNotices(list: readonly Notice[]): { shown: Notice[]; more: number } {
  const shown = list.slice(-VISIBLE_NOTICES);
  return { shown, more: list.length - shown.length };
}

export const errorText = bridgeErrorText;

// ---- announcements

export const politeMessage = writable('');
export const assertiveMessage = writable('');

// Clearing first and setting in a microtask makes a screen reader read a repeated text again.
export function announce(text: string, options: { assertive?: boolean } = {}): void {
  const region = options.assertive ? assertiveMessage : politeMessage;
  region.set('');
  queueMicrotask(() => region.set(text));
}

// ---- cloud consent

export interface CloudConsentRequest {
  providerId: string;
  resolve: (ok: boolean) => void;
}
export const pendingCloudConsent = writable<CloudConsentRequest | null>(null);

export function requestCloudConsent(providerId: string): Promise<boolean> {
  return new Promise((resolve) => {
    const previous = get(pendingCloudConsent);
    previous?.resolve(false);
    pendingCloudConsent.set({ providerId, resolve });
  });
}

export function answerCloudConsent(ok: boolean): void {
  const request = get(pendingCloudConsent);
  if (!request) return;
  pendingCloudConsent.set(null);
  request.resolve(ok);
}
