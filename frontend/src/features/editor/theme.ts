// Whether the page is dark: the mode the user chose on the root element, else the system's.

/** True when the page shows its dark theme. */
export function pageIsDark(): boolean {
  const mode = document.documentElement.dataset.mode;
  if (mode === 'dark') return true;
  if (mode === 'light') return false;
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

/** Calls `changed` with the new answer whenever the chosen mode, theme or system scheme changes; returns the stop. */
export function watchDark(changed: (dark: boolean) => void): () => void {
  const observer = new MutationObserver(() => changed(pageIsDark()));
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['data-mode', 'data-theme'] });
  const media = typeof matchMedia === 'function' ? matchMedia('(prefers-color-scheme: dark)') : null;
  const onMedia = () => changed(pageIsDark());
  media?.addEventListener('change', onMedia);
  return () => {
    observer.disconnect();
    media?.removeEventListener('change', onMedia);
  };
}
