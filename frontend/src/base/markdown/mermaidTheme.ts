export const DEFAULT_BG = '#ffffff';
export const DEFAULT_TEXT = '#222222';
export const DEFAULT_ACCENT = '#4466cc';
export const DEFAULT_FONT = 'sans-serif';
const COLOUR_SCALE_SIZE = 12;

function channels(colour: string): number[] | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(colour.trim());
  if (!m) return null;
  const hex = m[1] as string;
  const full = hex.length === 3 ? [...hex].map((c) => c + c).join('') : hex;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16));
}

/** Blends a into b by t, channel by channel; b when either is not a "#" hex colour. */
export function mixColour(a: string, b: string, t: number): string {
  const ca = channels(a);
  const cb = channels(b);
  if (!ca || !cb) return b;
  return (
    '#' +
    cb
      .map((v, i) => Math.round(v + ((ca[i] as number) - v) * t))
      .map((v) => v.toString(16).padStart(2, '0'))
      .join('')
  );
}

export interface ThemeColours {
  bg: string;
  text: string;
  accent: string;
  fontFamily: string;
}

/** Mermaid's "base" theme variables, drawn from the app's palette so diagrams follow the theme. */
export function mermaidThemeVariables({ bg, text, accent, fontFamily }: ThemeColours): Record<string, string> {
  const light = mixColour(accent, bg, 0.1);
  const faint = mixColour(accent, bg, 0.05);
  const border = mixColour(accent, bg, 0.45);
  const vars: Record<string, string> = {
    primaryColor: light,
    primaryTextColor: text,
    primaryBorderColor: border,
    secondaryColor: faint,
    tertiaryColor: bg,
    lineColor: mixColour(accent, bg, 0.35),
    textColor: text,
    nodeBorder: border,
    mainBkg: light,
    clusterBkg: faint,
    titleColor: text,
    edgeLabelBackground: bg,
    fontFamily,
  };
  for (let i = 0; i < COLOUR_SCALE_SIZE; i++) {
    vars[`cScale${i}`] = light;
    vars[`cScaleLabel${i}`] = text;
    vars[`cScalePeer${i}`] = border;
  }
  return vars;
}

export interface MermaidTheme {
  theme: 'base';
  themeVariables: Record<string, string>;
}

/** Reads the palette from the page's CSS variables. */
export function mermaidThemeFromCss(root: Element = document.documentElement, body: Element = document.body): MermaidTheme {
  const css = getComputedStyle(root);
  const read = (name: string, fallback: string) => css.getPropertyValue(name).trim() || fallback;
  return {
    theme: 'base',
    themeVariables: mermaidThemeVariables({
      bg: read('--bg-primary', DEFAULT_BG),
      text: read('--text-primary', DEFAULT_TEXT),
      accent: read('--accent', DEFAULT_ACCENT),
      fontFamily: getComputedStyle(body).fontFamily.trim() || DEFAULT_FONT,
    }),
  };
}
