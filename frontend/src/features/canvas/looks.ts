// The zoomed-out drawing's looks, read from the page: the theme's colours through the same
// variables the cards use, and the cards' font and spacing as the page lays them out. A probe of
// elements styled like a card's parts is put inside the flow (so it inherits what a card would),
// read once and taken out again.
import type { Looks } from './lowDetail';

// What `CardNode.svelte` gives a card's title and the "AI" badge (keep these in step with it).
const CARD_FONT_SIZE = '0.85rem';
const CARD_PADDING = '0.5rem 0.6rem';
const BADGE_FONT_SIZE = '0.65rem';
const BADGE_PADDING_X = '0.3rem';

export function readLooks(host: HTMLElement, ctx: CanvasRenderingContext2D): Looks {
  const probe = document.createElement('div');
  probe.style.cssText = 'position:absolute;left:-10000px;top:0;visibility:hidden;pointer-events:none;';
  const line = document.createElement('div');
  line.style.cssText = `font-size:${CARD_FONT_SIZE};padding:${CARD_PADDING};white-space:nowrap;`;
  line.textContent = 'Hg';
  const badge = document.createElement('span');
  badge.style.cssText = `display:inline-block;font-size:${BADGE_FONT_SIZE};font-weight:700;padding:0 ${BADGE_PADDING_X};`;
  badge.textContent = 'AI';
  // The link card's button sits in a card, so it takes the card's font size.
  const buttonHost = document.createElement('div');
  buttonHost.style.fontSize = CARD_FONT_SIZE;
  const button = document.createElement('button');
  button.type = 'button';
  button.textContent = 'Open in browser';
  buttonHost.append(button);
  const swatch = document.createElement('span');
  probe.append(line, badge, buttonHost, swatch);
  host.append(probe);
  try {
    const colour = (css: string, fallback: string): string => {
      swatch.style.color = '';
      swatch.style.color = css;
      const got = getComputedStyle(swatch).color;
      return swatch.style.color ? got : fallback;
    };
    const ls = getComputedStyle(line);
    const family = ls.fontFamily;
    const size = parseFloat(ls.fontSize);
    const font = `600 ${size}px ${family}`;
    const lineHeight = line.getBoundingClientRect().height - parseFloat(ls.paddingTop) - parseFloat(ls.paddingBottom);
    const ascentOf = (f: string, lh: number) => {
      ctx.font = f;
      const m = ctx.measureText('Hg');
      // The line's half-leading above the font's own ascent, as the page places a line of text.
      return m.fontBoundingBoxAscent + (lh - m.fontBoundingBoxAscent - m.fontBoundingBoxDescent) / 2;
    };
    const bs = getComputedStyle(badge);
    const badgeHeight = badge.getBoundingClientRect().height;
    const badgeFont = `700 ${parseFloat(bs.fontSize)}px ${bs.fontFamily}`;
    const btn = getComputedStyle(button);
    const buttonHeight = button.getBoundingClientRect().height;
    const buttonFont = `${btn.fontWeight} ${parseFloat(btn.fontSize)}px ${btn.fontFamily}`;
    const buttonLine = buttonHeight - parseFloat(btn.paddingTop) - parseFloat(btn.paddingBottom) - parseFloat(btn.borderTopWidth) - parseFloat(btn.borderBottomWidth);
    const cache = new Map<string, string>();
    return {
      card: colour('var(--bg-primary)', '#fff'),
      border: colour('var(--border)', '#ccc'),
      text: colour('var(--text-primary)', '#222'),
      muted: colour('var(--text-muted)', '#666'),
      edge: colour('var(--xy-edge-stroke, var(--xy-edge-stroke-default))', '#888'),
      edgeSelected: colour('var(--xy-edge-stroke-selected, var(--xy-edge-stroke-selected-default))', '#555'),
      handleFill: colour('var(--xy-handle-background-color, var(--xy-handle-background-color-default))', '#fff'),
      handleBorder: colour('var(--xy-handle-border-color, var(--xy-handle-border-color-default))', '#777'),
      accent: colour('var(--accent)', '#4a6cf7'),
      font,
      padX: parseFloat(ls.paddingLeft),
      padY: parseFloat(ls.paddingTop),
      lineHeight,
      ascent: ascentOf(font, lineHeight),
      badge: { font: badgeFont, padX: parseFloat(bs.paddingLeft), height: badgeHeight, ascent: ascentOf(badgeFont, badgeHeight) },
      button: {
        fill: colour(btn.backgroundColor, 'transparent'),
        border: colour(btn.borderTopColor, '#ccc'),
        font: buttonFont,
        padX: parseFloat(btn.paddingLeft),
        height: buttonHeight,
        ascent: parseFloat(btn.borderTopWidth) + parseFloat(btn.paddingTop) + ascentOf(buttonFont, buttonLine),
        radius: parseFloat(btn.borderTopLeftRadius) || 0,
      },
      // Read while the probe is gone: the colours a card or connection names are few, each
      // resolved once through an element of the flow.
      colour: (css) => {
        let got = cache.get(css);
        if (got === undefined) {
          const s = document.createElement('span');
          s.style.cssText = 'position:absolute;visibility:hidden;';
          s.style.color = css;
          host.append(s);
          got = getComputedStyle(s).color;
          s.remove();
          cache.set(css, got);
        }
        return got;
      },
    };
  } finally {
    probe.remove();
  }
}
