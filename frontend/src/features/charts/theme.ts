import { mixColour } from '../../base/markdown';
import type { PaletteId } from './definition';

export interface ChartColours {
  bg: string;
  text: string;
  textSecondary: string;
  border: string;
  orange: string;
  blue: string;
}

export const DEFAULT_COLOURS: ChartColours = {
  bg: '#ffffff',
  text: '#1c2847',
  textSecondary: '#47547d',
  border: '#cddcef',
  orange: '#d9572a',
  blue: '#095c92',
};

export function readChartColours(root: Element = document.documentElement): ChartColours {
  const css = getComputedStyle(root);
  const read = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  return {
    bg: read('--bg-primary', DEFAULT_COLOURS.bg),
    text: read('--text-primary', DEFAULT_COLOURS.text),
    textSecondary: read('--text-secondary', DEFAULT_COLOURS.textSecondary),
    border: read('--border', DEFAULT_COLOURS.border),
    orange: read('--accent-alt', DEFAULT_COLOURS.orange),
    blue: read('--accent', DEFAULT_COLOURS.blue),
  };
}

const FIXED: Record<Exclude<PaletteId, 'brand' | 'mono'>, string[]> = {
  warm: ['#c1462f', '#e8863b', '#f2c14e', '#9c3a2b', '#f0a373', '#7d2f26', '#d9a441'],
  cool: ['#2e86ab', '#1b4f72', '#5fb3c4', '#8ecae6', '#0f7186', '#3aa6b9', '#a8dadc'],
  vivid: ['#e69f00', '#0072b2', '#009e73', '#d55e00', '#56b4e9', '#cc79a7', '#8c6d1f'],
  pastel: ['#e8a598', '#9dc3d4', '#a9c9a4', '#e8cf94', '#c3b1d6', '#efb3c8', '#b8b8ae'],
  forest: ['#1f6f54', '#5b9e6a', '#a8c26a', '#3d7a86', '#7fb3a3', '#c2d6a0', '#2f5d3f'],
  berry: ['#7b2d5e', '#b3437f', '#d9789f', '#5a3a7a', '#9a6fb0', '#c9a0d0', '#8f2f4a'],
};

export const PALETTE_NAMES: Record<PaletteId, string> = {
  brand: 'Brand',
  warm: 'Sunset',
  cool: 'Ocean',
  mono: 'Grey',
  vivid: 'Vivid',
  pastel: 'Pastel',
  forest: 'Forest',
  berry: 'Berry',
};

export function paletteColours(id: PaletteId, c: ChartColours): string[] {
  if (id === 'mono') {
    return [c.text, ...[0.3, 0.48, 0.62, 0.72, 0.8, 0.86].map((t) => mixColour(c.text, c.bg, t))];
  }
  if (id === 'brand') {
    return [
      c.orange,
      c.blue,
      mixColour(c.blue, c.orange, 0.5),
      mixColour(c.orange, c.text, 0.55),
      mixColour(c.blue, c.text, 0.55),
      mixColour(c.orange, c.bg, 0.45),
      mixColour(c.blue, c.bg, 0.45),
    ];
  }
  return [...FIXED[id]];
}

/** Dark when the app says so, else when the system prefers it. */
export function isDarkMode(root: Element = document.documentElement): boolean {
  const mode = root.getAttribute('data-mode');
  if (mode) return mode === 'dark';
  if (root.getAttribute('data-theme') === 'dark') return true;
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

/** The chart library's theme, rebuilt from the app's colours at every draw. */
export function echartsTheme(c: ChartColours, fontFamily: string, dark: boolean): Record<string, unknown> {
  const axis = {
    axisLine: { lineStyle: { color: c.border } },
    axisTick: { lineStyle: { color: c.border } },
    axisLabel: { color: c.textSecondary },
    splitLine: { lineStyle: { color: mixColour(c.border, c.bg, 0.5) } },
  };
  return {
    darkMode: dark,
    color: paletteColours('brand', c),
    backgroundColor: 'transparent',
    textStyle: { color: c.text, fontFamily },
    title: { textStyle: { color: c.text, fontFamily } },
    legend: { textStyle: { color: c.textSecondary } },
    tooltip: { backgroundColor: c.bg, borderColor: c.border, textStyle: { color: c.text, fontFamily } },
    categoryAxis: axis,
    valueAxis: axis,
    logAxis: axis,
    timeAxis: axis,
    visualMap: { inRange: { color: [mixColour(c.blue, c.bg, 0.15), c.blue, c.orange] } },
  };
}
