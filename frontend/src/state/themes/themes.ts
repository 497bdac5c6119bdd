// Themes, fonts, sizes, reading comfort and interface zoom: each apply* sets the page's root
// element at once and persists the choice under its own key.
import { readKey, safeStorage, writeKey } from '../settings/store';
import { STORAGE_KEYS } from '../settings/keys';

export type Mode = 'light' | 'dark';
export interface ThemeInfo {
  id: string;
  label: string;
  mode: Mode;
}

export const SYSTEM_THEME = 'system';

export const NAMED_THEMES: readonly ThemeInfo[] = [
  { id: 'vellumly-orange', label: 'Vellumly Orange Light', mode: 'light' },
  { id: 'reduced-contrast', label: 'Reduced Contrast', mode: 'light' },
  { id: 'high-contrast', label: 'High Contrast', mode: 'light' },
  { id: 'paper', label: 'Paper', mode: 'light' },
  { id: 'daylight', label: 'Daylight', mode: 'light' },
  { id: 'linen', label: 'Linen', mode: 'light' },
  { id: 'mist', label: 'Mist', mode: 'light' },
  { id: 'porcelain', label: 'Porcelain', mode: 'light' },
  { id: 'sand', label: 'Sand', mode: 'light' },
  { id: 'sage', label: 'Sage', mode: 'light' },
  { id: 'blush', label: 'Blush', mode: 'light' },
  { id: 'cloud', label: 'Cloud', mode: 'light' },
  { id: 'parchment', label: 'Parchment', mode: 'light' },
  { id: 'vellumly-orange-dark', label: 'Vellumly Orange Dark', mode: 'dark' },
  { id: 'high-contrast-dark', label: 'High Contrast Dark', mode: 'dark' },
  { id: 'midnight', label: 'Midnight', mode: 'dark' },
  { id: 'ink', label: 'Ink', mode: 'dark' },
  { id: 'graphite', label: 'Graphite', mode: 'dark' },
  { id: 'obsidian', label: 'Obsidian', mode: 'dark' },
  { id: 'slate', label: 'Slate', mode: 'dark' },
  { id: 'forest', label: 'Forest', mode: 'dark' },
  { id: 'plum', label: 'Plum', mode: 'dark' },
  { id: 'espresso', label: 'Espresso', mode: 'dark' },
  { id: 'nocturne', label: 'Nocturne', mode: 'dark' },
  { id: 'deep-sea', label: 'Deep Sea', mode: 'dark' },
];

export const PLAIN_THEMES: readonly ThemeInfo[] = [
  { id: 'light', label: 'Vellumly Blue Light', mode: 'light' },
  { id: 'dark', label: 'Vellumly Blue Dark', mode: 'dark' },
];

const THEME_BY_ID = new Map([...PLAIN_THEMES, ...NAMED_THEMES].map((t) => [t.id, t]));

export function isValidTheme(id: string): boolean {
  return id === SYSTEM_THEME || THEME_BY_ID.has(id);
}

export function themeMode(id: string): Mode | null {
  return THEME_BY_ID.get(id)?.mode ?? null;
}

export function toggledTheme(current: string): string {
  return current === 'dark' ? 'light' : 'dark';
}

function rootElement(): HTMLElement {
  return document.documentElement;
}

export function storedTheme(storage = safeStorage()): string {
  const id = readKey(STORAGE_KEYS.theme, storage);
  return id !== null && isValidTheme(id) ? id : SYSTEM_THEME;
}

export function applyTheme(id: string, root = rootElement(), storage = safeStorage()): void {
  if (id === SYSTEM_THEME) {
    root.removeAttribute('data-theme');
    root.removeAttribute('data-mode');
    writeKey(STORAGE_KEYS.theme, null, storage);
    return;
  }
  root.setAttribute('data-theme', id);
  const mode = themeMode(id);
  if (mode) root.setAttribute('data-mode', mode);
  else root.removeAttribute('data-mode');
  writeKey(STORAGE_KEYS.theme, id, storage);
}

// ---- fonts

export interface FontInfo {
  id: string;
  label: string;
  stack: string;
}
export interface FontGroup {
  label: string;
  fonts: readonly FontInfo[];
}

export const FONT_GROUPS: readonly FontGroup[] = [
  {
    label: 'Modern Typography',
    fonts: [
      { id: 'inter', label: 'Inter', stack: "'Inter Variable', 'Inter', sans-serif" },
      { id: 'outfit', label: 'Outfit', stack: "'Outfit', sans-serif" },
      { id: 'roboto', label: 'Roboto', stack: "'Roboto', sans-serif" },
      { id: 'open-sans', label: 'Open Sans', stack: "'Open Sans', sans-serif" },
      { id: 'lato', label: 'Lato', stack: "'Lato', sans-serif" },
      { id: 'montserrat', label: 'Montserrat', stack: "'Montserrat', sans-serif" },
      { id: 'nunito', label: 'Nunito', stack: "'Nunito', sans-serif" },
      { id: 'lora', label: 'Lora (Serif)', stack: "'Lora', serif" },
      { id: 'merriweather', label: 'Merriweather (Serif)', stack: "'Merriweather', serif" },
      { id: 'playfair', label: 'Playfair Display (Serif)', stack: "'Playfair Display', serif" },
      { id: 'fira-code', label: 'Fira Code', stack: "'Fira Code', monospace" },
    ],
  },
  {
    label: 'Standard Fonts',
    fonts: [
      {
        id: 'serif',
        label: 'Standard Serif',
        stack: "'Iowan Old Style', 'Palatino Linotype', Palatino, 'Book Antiqua', Georgia, serif",
      },
      { id: 'sans', label: 'Standard Sans-Serif', stack: 'Arial, Helvetica, sans-serif' },
      { id: 'mono', label: 'Standard Monospace', stack: "Consolas, 'Courier New', monospace" },
    ],
  },
  {
    label: 'Dyslexia-Friendly',
    fonts: [
      {
        id: 'comic-sans',
        label: 'Comic Sans MS',
        stack: "'Comic Sans MS', 'Comic Sans', 'Chalkboard SE', 'Comic Neue', sans-serif",
      },
      { id: 'lexend', label: 'Lexend', stack: "'Lexend', sans-serif" },
      { id: 'atkinson', label: 'Atkinson Hyperlegible', stack: "'Atkinson Hyperlegible', sans-serif" },
      { id: 'opendyslexic', label: 'OpenDyslexic', stack: "'OpenDyslexicRegular', sans-serif" },
    ],
  },
];

const FONT_BY_ID = new Map(FONT_GROUPS.flatMap((g) => g.fonts.map((f) => [f.id, f] as const)));

export function fontStack(id: string): string | null {
  return FONT_BY_ID.get(id)?.stack ?? null;
}

function applyFont(id: string, variable: string, key: string, root: HTMLElement, storage: Storage | null) {
  if (id === SYSTEM_THEME) {
    root.style.removeProperty(variable);
    writeKey(key, null, storage);
    return;
  }
  const stack = fontStack(id);
  if (stack === null) return;
  root.style.setProperty(variable, stack);
  writeKey(key, id, storage);
}

export function applyContentFont(id: string, root = rootElement(), storage = safeStorage()): void {
  applyFont(id, '--font-content', STORAGE_KEYS.fontPref, root, storage);
}

export function applyAppFont(id: string, root = rootElement(), storage = safeStorage()): void {
  applyFont(id, '--font-body', STORAGE_KEYS.appFontPref, root, storage);
}

// ---- sizes

export const DEFAULT_FONT_SIZE_PX = 16;
export const MIN_FONT_SIZE_PX = 8;
export const MAX_FONT_SIZE_PX = 24;
export const FONT_SIZES: readonly string[] = Array.from(
  { length: MAX_FONT_SIZE_PX - MIN_FONT_SIZE_PX + 1 },
  (_, i) => `${MIN_FONT_SIZE_PX + i}px`,
);

// "abc", "0px" and the like would shrink the interface to nothing; they mean the default.
export function normaliseAppFontSize(size: string): string {
  const n = Number.parseFloat(size);
  return `${Number.isFinite(n) && n !== 0 ? n : DEFAULT_FONT_SIZE_PX}px`;
}

export function applyContentFontSize(size: string, root = rootElement(), storage = safeStorage()): void {
  root.style.setProperty('--font-size-content', size);
  writeKey(STORAGE_KEYS.fontSizePref, size, storage);
}

export function applyAppFontSize(size: string, root = rootElement(), storage = safeStorage()): void {
  const value = normaliseAppFontSize(size);
  root.style.setProperty('--font-size-app', value);
  writeKey(STORAGE_KEYS.appFontSizePref, value, storage);
}

// ---- reading comfort

export const LINE_HEIGHTS = [
  { label: 'Compact', value: '1.3' },
  { label: 'Normal', value: '1.6' },
  { label: 'Relaxed', value: '1.9' },
  { label: 'Loose', value: '2.2' },
] as const;
export const LETTER_SPACINGS = [
  { label: 'None', value: '0' },
  { label: 'Slight', value: '0.03em' },
  { label: 'Wide', value: '0.06em' },
] as const;
export const MEASURES = [
  { label: 'Full', value: 'none' },
  { label: 'Comfortable', value: '72ch' },
  { label: 'Narrow', value: '60ch' },
] as const;

export const READING = {
  lineHeight: { variable: '--reading-line-height', key: STORAGE_KEYS.readingLineHeight, fallback: '1.6' },
  letterSpacing: { variable: '--reading-letter-spacing', key: STORAGE_KEYS.readingLetterSpacing, fallback: '0' },
  measure: { variable: '--reading-measure', key: STORAGE_KEYS.readingMeasure, fallback: 'none' },
} as const;
type ReadingPref = (typeof READING)[keyof typeof READING];

// The default value is stored as "no key", so a later change of the default reaches everyone.
function applyReading(pref: ReadingPref, value: string, root: HTMLElement, storage: Storage | null) {
  if (value === pref.fallback) {
    root.style.removeProperty(pref.variable);
    writeKey(pref.key, null, storage);
  } else {
    root.style.setProperty(pref.variable, value);
    writeKey(pref.key, value, storage);
  }
}

export function applyLineHeight(value: string, root = rootElement(), storage = safeStorage()): void {
  applyReading(READING.lineHeight, value, root, storage);
}
export function applyLetterSpacing(value: string, root = rootElement(), storage = safeStorage()): void {
  applyReading(READING.letterSpacing, value, root, storage);
}
export function applyMeasure(value: string, root = rootElement(), storage = safeStorage()): void {
  applyReading(READING.measure, value, root, storage);
}

// Everything stored, applied once at start.
export function applyStoredAppearance(root = rootElement(), storage = safeStorage()): void {
  const theme = storedTheme(storage);
  if (theme !== SYSTEM_THEME) applyTheme(theme, root, storage);
  const content = readKey(STORAGE_KEYS.fontPref, storage);
  if (content) applyContentFont(content, root, storage);
  const app = readKey(STORAGE_KEYS.appFontPref, storage);
  if (app) applyAppFont(app, root, storage);
  const contentSize = readKey(STORAGE_KEYS.fontSizePref, storage);
  if (contentSize) applyContentFontSize(contentSize, root, storage);
  const appSize = readKey(STORAGE_KEYS.appFontSizePref, storage);
  if (appSize) applyAppFontSize(appSize, root, storage);
  for (const pref of Object.values(READING)) {
    const v = readKey(pref.key, storage);
    if (v !== null) applyReading(pref, v, root, storage);
  }
}
