// Speech screens ask for Settings at their own section; the application root opens the window.
let opener: ((section: string | null) => void) | null = null;

export const READ_ALOUD_SECTION = 'readaloud';
export const DICTATION_SECTION = 'voicetyping';

export function setSettingsOpener(open: ((section: string | null) => void) | null): void {
  opener = open;
}

export function openSettingsAt(section: string | null): void {
  opener?.(section);
}
