// File dialogs. In the window they are the desktop's own; in a browser (which cannot tell the
// page a real path) the page asks for the path in a small dialog of its own.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  directory?: boolean;
  multiple?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

// The in-page stand-in: one text field for the path. Resolves with the typed path (trimmed), or
// null when cancelled or left empty.
export function promptForPath(title: string, defaultPath: string, doc: Document = document): Promise<string | null> {
  return new Promise((resolve) => {
    const dialog = doc.createElement('dialog');
    dialog.className = 'vellumly-path-dialog';
    const form = doc.createElement('form');
    form.method = 'dialog';
    const label = doc.createElement('label');
    label.textContent = title;
    const input = doc.createElement('input');
    input.type = 'text';
    input.value = defaultPath;
    input.spellcheck = false;
    input.setAttribute('aria-label', title);
    label.append(input);
    const ok = doc.createElement('button');
    ok.type = 'submit';
    ok.value = 'ok';
    ok.textContent = 'OK';
    const cancel = doc.createElement('button');
    cancel.type = 'submit';
    cancel.value = 'cancel';
    cancel.textContent = 'Cancel';
    form.append(label, ok, cancel);
    dialog.append(form);
    doc.body.append(dialog);
    let settled = false;
    const finish = (value: string | null) => {
      if (settled) return;
      settled = true;
      dialog.remove();
      resolve(value);
    };
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const submitter = (e as SubmitEvent).submitter as HTMLButtonElement | null;
      const path = input.value.trim();
      finish(submitter?.value === 'cancel' || path === '' ? null : path);
    });
    dialog.addEventListener('cancel', () => finish(null));
    if (typeof dialog.showModal === 'function') dialog.showModal();
    else dialog.setAttribute('open', '');
    input.focus();
  });
}

export function dialogTitle(options: { title?: string; directory?: boolean }, save: boolean): string {
  if (options.title) return options.title;
  if (save) return 'Save as (full path)';
  return options.directory ? 'Folder (full path)' : 'File (full path)';
}
