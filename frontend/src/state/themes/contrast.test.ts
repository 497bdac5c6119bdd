// Every theme must keep links and highlighted code readable: WCAG's 4.5:1 for normal text,
// measured against the backgrounds they are shown on.
import { describe, expect, it, vi } from 'vitest';
import { NAMED_THEMES, PLAIN_THEMES } from './themes';

// Read as text from disk: the test runner hands style sheets to modules as empty strings.
const fs = await vi.importActual<{ readFileSync(path: string, encoding: 'utf8'): string }>('node:fs');
const css = fs.readFileSync(decodeURIComponent(import.meta.url.replace(/^file:\/\//, '').replace(/[^/]*$/, 'themes.css')), 'utf8');

function palettes(): Map<string, Record<string, string>> {
  const out = new Map<string, Record<string, string>>();
  const block = /:root(?:\[data-theme='([^']+)'\]|(:not\(\[data-theme\]\)))?\s*\{([^}]*)\}/g;
  for (const m of css.matchAll(block)) {
    const id = m[1] ?? (m[2] ? 'system-dark' : 'system-light');
    const vars: Record<string, string> = {};
    for (const [, name, value] of (m[3] ?? '').matchAll(/--([a-z0-9-]+):\s*([^;]+);/g)) vars[name!] = value!.trim();
    out.set(id, vars);
  }
  return out;
}

function luminance(hex: string): number {
  const m = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  const [r = 0, g = 0, b = 0] = m.slice(1).map((h) => {
    const v = parseInt(h, 16) / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrastRatio(a = '', b = ''): number {
  const hi = Math.max(luminance(a), luminance(b));
  const lo = Math.min(luminance(a), luminance(b));
  return (hi + 0.05) / (lo + 0.05);
}

const all = palettes();
const ids = ['system-light', 'system-dark', ...PLAIN_THEMES.map((t) => t.id), ...NAMED_THEMES.map((t) => t.id)];
const TOKENS = ['code-keyword', 'code-string', 'code-number', 'code-comment', 'code-title', 'code-attr'];

describe('theme contrast', () => {
  it('the ratio is computed as WCAG defines it', () => {
    expect(contrastRatio('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrastRatio('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
    expect(contrastRatio('#ffffff', '#ffffff')).toBe(1);
  });

  it('every theme has a palette block', () => {
    expect([...all.keys()].sort()).toEqual([...ids].sort());
  });

  it.each(ids)('%s: links reach 4.5:1 on the page and on panels', (id) => {
    const p = all.get(id)!;
    expect(contrastRatio(p['link'], p['bg-primary'])).toBeGreaterThanOrEqual(4.5);
    expect(contrastRatio(p['link'], p['bg-secondary'])).toBeGreaterThanOrEqual(4.5);
  });

  it.each(ids)('%s: every code token colour reaches 4.5:1 on the code background', (id) => {
    const p = all.get(id)!;
    for (const token of TOKENS) {
      expect({ token, ratio: contrastRatio(p[token], p['bg-secondary']) >= 4.5 }).toEqual({ token, ratio: true });
    }
  });
});
