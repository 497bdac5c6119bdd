// Every font the Settings offer by name must be one we ship, or it silently falls back to
// whatever the machine has.
import { describe, expect, it, vi } from 'vitest';
import { FONT_GROUPS } from '../../state/themes/themes';

const fs = await vi.importActual<{ readFileSync(path: string, encoding: 'utf8'): string }>('node:fs');
const css = fs.readFileSync(decodeURIComponent(import.meta.url.replace(/^file:\/\//, '').replace(/[^/]*$/, 'fonts.css')), 'utf8');
const declared = new Set([...css.matchAll(/font-family: '([^']+)'/g)].map((m) => m[1]));

function families(stack: string): string[] {
  return stack.split(',').map((f) => f.trim().replace(/^'|'$/g, ''));
}

// The standard group names the fonts every desktop has (or its closest match).
const bundled = FONT_GROUPS.filter((g) => g.label !== 'Standard Fonts').flatMap((g) => g.fonts);

describe('bundled fonts', () => {
  it.each(bundled.map((f) => [f.label, f.stack]))('%s is shipped with the program', (_, stack) => {
    expect(families(stack).some((f) => declared.has(f))).toBe(true);
  });

  it('ships regular and bold of each, only as woff2', () => {
    for (const family of declared) {
      for (const weight of ['400', '700']) {
        expect(css).toMatch(new RegExp(`font-family: '${family}';\\s*font-style: normal;[^}]*font-weight: ${weight};`));
      }
    }
    expect(css).not.toMatch(/\.woff'/);
  });
});
