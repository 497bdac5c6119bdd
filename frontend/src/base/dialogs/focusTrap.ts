// Keeps Tab inside a modal, handles Escape, and gives focus back to where it was on close.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex], [contenteditable]';

function isHiddenByAncestor(el: Element): boolean {
  for (let node: Element | null = el; node; node = node.parentElement) {
    if (node.getAttribute('aria-hidden') === 'true') return true;
    const style = getComputedStyle(node);
    if (style.display === 'none' || style.visibility === 'hidden') return true;
  }
  return false;
}

export function focusableElements(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => {
    if ((el as HTMLButtonElement).disabled) return false;
    if (el.hasAttribute('tabindex') && el.getAttribute('tabindex') === '-1') return false;
    if (el.hasAttribute('tabindex') && Number(el.getAttribute('tabindex')) < 0) return false;
    if (el.hasAttribute('contenteditable') && !el.hasAttribute('tabindex')) {
      const v = el.getAttribute('contenteditable');
      if (v !== '' && v !== 'true' && v !== 'plaintext-only') return false;
    }
    return !isHiddenByAncestor(el);
  });
}

export interface TrapOptions {
  initialFocus?: string;
  onEscape?: () => void;
  returnFocus?: boolean;
}

// Only the newest trap answers keys, so a dialog opened over the palette keeps its own focus.
const stack: object[] = [];

export function trapFocus(container: HTMLElement, options: TrapOptions = {}): () => void {
  const token = {};
  stack.push(token);
  const previous = document.activeElement as HTMLElement | null;
  queueMicrotask(() => {
    const initial = options.initialFocus ? container.querySelector<HTMLElement>(options.initialFocus) : null;
    (initial ?? focusableElements(container)[0] ?? container).focus();
  });
  const onKey = (e: KeyboardEvent) => {
    if (stack[stack.length - 1] !== token) return;
    if (e.key === 'Escape' && options.onEscape) {
      e.preventDefault();
      e.stopPropagation();
      options.onEscape();
      return;
    }
    if (e.key !== 'Tab') return;
    const items = focusableElements(container);
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const active = document.activeElement;
    const outside = !active || !container.contains(active);
    if (e.shiftKey && (outside || active === first)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (outside || active === last)) {
      e.preventDefault();
      first.focus();
    }
  };
  // On the document, so Tab with the focus somewhere outside is pulled back in too.
  document.addEventListener('keydown', onKey, true);
  return () => {
    document.removeEventListener('keydown', onKey, true);
    const at = stack.indexOf(token);
    if (at >= 0) stack.splice(at, 1);
    if (options.returnFocus !== false && previous && previous.isConnected) previous.focus();
  };
}

// Svelte action form: use:focusTrap={{ onEscape }}.
export function focusTrap(node: HTMLElement, options: TrapOptions = {}) {
  const release = trapFocus(node, options);
  return { destroy: release };
}
