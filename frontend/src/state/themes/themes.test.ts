import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyAppFont,
  applyAppFontSize,
  applyContentFont,
  applyLineHeight,
  applyMeasure,
  applyStoredAppearance,
  applyTheme,
  NAMED_THEMES,
  normaliseAppFontSize,
  storedTheme,
  toggledTheme,
} from './themes';
import { normaliseZoom, setZoom, stepZoom, storedZoom } from './zoom';

const applied: number[] = [];
vi.mock('../../base/bridge', () => ({ setZoom: (z: number) => (applied.push(z), Promise.resolve()), errorText: String }));

const root = () => document.documentElement;

beforeEach(() => {
  localStorage.clear();
  root().removeAttribute('data-theme');
  root().removeAttribute('data-mode');
  root().removeAttribute('style');
});

describe('themes', () => {
  it('has 25 named themes with unique ids', () => {
    expect(NAMED_THEMES).toHaveLength(25);
    expect(new Set(NAMED_THEMES.map((t) => t.id)).size).toBe(25);
  });

  it.each([
    ['light', 'light'],
    ['dark', 'dark'],
    ['paper', 'light'],
    ['deep-sea', 'dark'],
    ['vellumly-orange-dark', 'dark'],
  ])('%s sets data-theme and data-mode %s and is stored', (id, mode) => {
    applyTheme(id);
    expect(root().getAttribute('data-theme')).toBe(id);
    expect(root().getAttribute('data-mode')).toBe(mode);
    expect(localStorage.getItem('vellumly-theme')).toBe(id);
  });

  it('System Default removes both attributes and the key', () => {
    applyTheme('midnight');
    applyTheme('system');
    expect(root().hasAttribute('data-theme')).toBe(false);
    expect(root().hasAttribute('data-mode')).toBe(false);
    expect(localStorage.getItem('vellumly-theme')).toBeNull();
  });

  it('an unknown stored theme counts as System Default', () => {
    localStorage.setItem('vellumly-theme', 'neon');
    expect(storedTheme()).toBe('system');
  });

  it.each([
    ['dark', 'light'],
    ['light', 'dark'],
    ['midnight', 'dark'],
    ['system', 'dark'],
  ])('toggle from %s gives %s', (from, to) => expect(toggledTheme(from)).toBe(to));
});

describe('fonts and reading comfort', () => {
  it('a known font sets its stack; an unknown one changes nothing; system removes', () => {
    applyContentFont('lora');
    expect(root().style.getPropertyValue('--font-content')).toBe("'Lora', serif");
    applyContentFont('wingdings');
    expect(localStorage.getItem('vellumly-font-pref')).toBe('lora');
    applyContentFont('system');
    expect(root().style.getPropertyValue('--font-content')).toBe('');
    expect(localStorage.getItem('vellumly-font-pref')).toBeNull();
    applyAppFont('mono');
    expect(root().style.getPropertyValue('--font-body')).toBe("Consolas, 'Courier New', monospace");
  });

  it.each([
    ['abc', '16px'],
    ['0px', '16px'],
    ['', '16px'],
    ['18px', '18px'],
    ['12', '12px'],
  ])('app font size %j is applied as %s', (input, applied) => {
    expect(normaliseAppFontSize(input)).toBe(applied);
    applyAppFontSize(input);
    expect(root().style.getPropertyValue('--font-size-app')).toBe(applied);
    expect(localStorage.getItem('vellumly-app-font-size-pref')).toBe(applied);
  });

  it('the default reading value removes the key instead of storing it', () => {
    applyLineHeight('1.9');
    expect(localStorage.getItem('vellumly-reading-line-height')).toBe('1.9');
    applyLineHeight('1.6');
    expect(localStorage.getItem('vellumly-reading-line-height')).toBeNull();
    expect(root().style.getPropertyValue('--reading-line-height')).toBe('');
    applyMeasure('60ch');
    expect(root().style.getPropertyValue('--reading-measure')).toBe('60ch');
  });

  it('restores everything stored at start', () => {
    localStorage.setItem('vellumly-theme', 'forest');
    localStorage.setItem('vellumly-font-pref', 'lexend');
    localStorage.setItem('vellumly-app-font-size-pref', 'huge');
    localStorage.setItem('vellumly-reading-letter-spacing', '0.06em');
    applyStoredAppearance();
    expect(root().getAttribute('data-mode')).toBe('dark');
    expect(root().style.getPropertyValue('--font-content')).toBe("'Lexend', sans-serif");
    expect(root().style.getPropertyValue('--font-size-app')).toBe('16px');
    expect(root().style.getPropertyValue('--reading-letter-spacing')).toBe('0.06em');
  });
});

describe('interface zoom', () => {
  it.each([
    [1, 1],
    [0.5, 1],
    [9, 4],
    [3.33, 3.3],
    [1.25, 1.25], // a zoom step is kept as it is
    [1.26, 1.3],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
  ])('normalise(%d) = %d', (z, expected) => expect(normaliseZoom(z)).toBe(expected));

  it.each([
    [1, 1, 1.25],
    [1, -1, 1],
    [3.3, 1, 4], // the nearest step of 3.3 is 3
    [3.3, -1, 2.5],
    [4, 1, 4],
    [1.7, 1, 2], // nearest of 1.7 is 1.5
    [1.25, 1, 1.5],
    [2.25, -1, 2], // 2.25 reads as 2.3, nearest 2.5
  ])('step from %d by %d gives %d', (z, dir, expected) => expect(stepZoom(z, dir as 1 | -1)).toBe(expected));

  it.each([
    [null, 1],
    ['3.3', 3.3],
    ['abc', 1],
    ['', 1],
    ['0', 1],
  ])('stored zoom %j reads as %d', (stored, expected) => {
    if (stored !== null) localStorage.setItem('vellumly-ui-zoom', stored);
    expect(storedZoom()).toBe(expected);
  });

  it('setZoom stores the normalised factor', async () => {
    expect(await setZoom(7)).toBe(4);
    expect(localStorage.getItem('vellumly-ui-zoom')).toBe('4');
    expect(applied.at(-1)).toBe(4);
  });
});
