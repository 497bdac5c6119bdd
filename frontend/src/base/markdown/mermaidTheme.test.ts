import { afterEach, describe, expect, it } from 'vitest';
import { mermaidThemeFromCss, mixColour } from './mermaidTheme';

describe('mixColour', () => {
  it.each([
    ['#ffffff', '#000000', 0.5, '#808080'],
    ['#4466cc', '#ffffff', 0.1, '#ecf0fa'],
    ['#fff', '#000', 1, '#ffffff'],
    ['#ABC', '#abc', 0.3, '#aabbcc'],
    ['#4466cc', '#ffffff', 0, '#ffffff'],
    ['rgb(1, 2, 3)', '#ffffff', 0.5, '#ffffff'],
    ['#4466cc', 'white', 0.5, 'white'],
    ['#12345', '#000000', 0.5, '#000000'],
  ])('mix(%s, %s, %d) = %s', (a, b, t, expected) => {
    expect(mixColour(a, b, t)).toBe(expected);
  });
});

describe('mermaidThemeFromCss', () => {
  afterEach(() => {
    document.documentElement.removeAttribute('style');
    document.body.removeAttribute('style');
  });

  it('uses the defaults when the page sets nothing', () => {
    const { theme, themeVariables: v } = mermaidThemeFromCss();
    expect(theme).toBe('base');
    expect(v.primaryColor).toBe('#ecf0fa');
    expect(v.primaryTextColor).toBe('#222222');
    expect(v.tertiaryColor).toBe('#ffffff');
    expect(v.fontFamily).toBe('sans-serif');
    expect(v.cScale11).toBe(v.primaryColor);
    expect(v.cScalePeer0).toBe(v.nodeBorder);
    expect(v.cScale12).toBeUndefined();
  });

  it('follows the theme variables', () => {
    document.documentElement.style.setProperty('--bg-primary', '#000000');
    document.documentElement.style.setProperty('--text-primary', '#eeeeee');
    document.documentElement.style.setProperty('--accent', '#ffffff');
    document.body.style.fontFamily = 'Georgia, serif';
    const v = mermaidThemeFromCss().themeVariables;
    expect(v.lineColor).toBe('#595959');
    expect(v.textColor).toBe('#eeeeee');
    expect(v.edgeLabelBackground).toBe('#000000');
    expect(v.fontFamily).toBe('Georgia, serif');
  });
});
