// The page's tiers: every source folder (a "unit") belongs to one tier, and a file may import
// only from its own tier or a lower one. Units must not import each other in a circle either,
// since a circle makes two folders one in all but name. The table is `tiers.json` beside this
// script; `allowed` lists the imports that still break the rule, file by file, so the list can
// only shrink: a new upward import or a new circle fails.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE = /\.(ts|svelte|js)$/;
const IMPORT = /(?:import|export)\s[^'"`;]*?from\s*['"]([^'"]+)['"]|import\(\s*['"]([^'"]+)['"]\s*\)|import\s+['"]([^'"]+)['"]/g;

export function listSources(src) {
  const out = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (SOURCE.test(name)) out.push(relative(src, path).split(sep).join('/'));
    }
  };
  walk(src);
  return out.sort();
}

/** The file a relative specifier names, as a path under src, or null when it leaves src or names no source. */
export function resolveImport(src, from, spec) {
  if (!spec.startsWith('.')) return null;
  const bare = spec.replace(/\?.*$/, '');
  const base = resolve(src, dirname(from), bare);
  const tries = [base, `${base}.ts`, `${base}.js`, join(base, 'index.ts'), join(base, 'index.js')];
  for (const t of tries) {
    if (existsSync(t) && statSync(t).isFile()) {
      const rel = relative(src, t).split(sep).join('/');
      return rel.startsWith('..') ? null : rel;
    }
  }
  return null;
}

export function importsOf(src, file) {
  const text = readFileSync(join(src, file), 'utf8');
  const found = new Set();
  for (const m of text.matchAll(IMPORT)) {
    const target = resolveImport(src, file, m[1] ?? m[2] ?? m[3]);
    if (target && target !== file) found.add(target);
  }
  return [...found];
}

/** The unit a file belongs to: the longest key of `units` that is the file or a folder above it. */
export function unitOf(units, file) {
  let best = null;
  for (const key of Object.keys(units)) {
    if ((file === key || file.startsWith(`${key}/`)) && (best === null || key.length > best.length)) best = key;
  }
  return best;
}

function cycles(edges) {
  // Tarjan's strongly connected components over the unit graph; any component of two or more is a circle.
  let index = 0;
  const idx = new Map(), low = new Map(), stack = [], on = new Set(), out = [];
  const visit = (v) => {
    idx.set(v, index); low.set(v, index); index++; stack.push(v); on.add(v);
    for (const w of edges.get(v) ?? []) {
      if (!idx.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
      else if (on.has(w)) low.set(v, Math.min(low.get(v), idx.get(w)));
    }
    if (low.get(v) === idx.get(v)) {
      const comp = [];
      let w;
      do { w = stack.pop(); on.delete(w); comp.push(w); } while (w !== v);
      if (comp.length > 1) out.push(comp.sort());
    }
  };
  for (const v of edges.keys()) if (!idx.has(v)) visit(v);
  return out;
}

/**
 * Checks a source tree against a tier table. Answers the faults as sentences: a file outside
 * every unit, an import from a higher tier, and a circle between units. Imports listed in
 * `allowed` ("from -> to") are neither faults nor edges of the circle search.
 */
export function checkTiers(src, config) {
  const rank = new Map(config.tiers.map((t, i) => [t, i]));
  const allowed = new Set(config.allowed ?? []);
  const faults = [];
  const edges = new Map();
  for (const [unit, tier] of Object.entries(config.units)) {
    if (!rank.has(tier)) faults.push(`unit ${unit} has an unknown tier "${tier}"`);
  }
  for (const file of listSources(src)) {
    if (/\.test\.ts$/.test(file) || (config.ignore ?? []).includes(file)) continue;
    const unit = unitOf(config.units, file);
    if (unit === null) {
      faults.push(`${file} belongs to no unit of the tier table`);
      continue;
    }
    for (const target of importsOf(src, file)) {
      const to = unitOf(config.units, target);
      if (to === null || to === unit || allowed.has(`${file} -> ${target}`)) continue;
      if (rank.get(config.units[to]) > rank.get(config.units[unit])) {
        faults.push(`${file} imports ${target}: tier ${config.units[unit]} may not import from tier ${config.units[to]}`);
      }
      if (!edges.has(unit)) edges.set(unit, new Set());
      edges.get(unit).add(to);
    }
  }
  for (const circle of cycles(edges)) faults.push(`these folders import each other in a circle: ${circle.join(', ')}`);
  return faults;
}

/**
 * Entries of `allowed` that no longer name an import that breaks the rule: the import is gone,
 * or it points down and its folder is no longer imported back (directly or through others).
 */
export function staleAllowances(src, config) {
  const rank = new Map(config.tiers.map((t, i) => [t, i]));
  const imports = new Set();
  const edges = new Map();
  for (const file of listSources(src)) {
    if (/\.test\.ts$/.test(file)) continue;
    const unit = unitOf(config.units, file);
    for (const target of importsOf(src, file)) {
      imports.add(`${file} -> ${target}`);
      const to = unitOf(config.units, target);
      if (unit === null || to === null || to === unit) continue;
      if (!edges.has(unit)) edges.set(unit, new Set());
      edges.get(unit).add(to);
    }
  }
  const reaches = (from, goal) => {
    const seen = new Set([from]);
    const queue = [from];
    while (queue.length) {
      const v = queue.shift();
      if (v === goal) return true;
      for (const w of edges.get(v) ?? []) if (!seen.has(w)) (seen.add(w), queue.push(w));
    }
    return false;
  };
  return (config.allowed ?? []).filter((entry) => {
    if (!imports.has(entry)) return true;
    const [file, target] = entry.split(' -> ');
    const from = unitOf(config.units, file);
    const to = unitOf(config.units, target);
    if (from === null || to === null || from === to) return true;
    const upward = rank.get(config.units[to]) > rank.get(config.units[from]);
    return !upward && !reaches(to, from);
  });
}

const here = dirname(fileURLToPath(import.meta.url));
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const src = resolve(here, '..', 'src');
  const config = JSON.parse(readFileSync(join(here, 'tiers.json'), 'utf8'));
  const faults = checkTiers(src, config);
  if (faults.length) {
    console.error(`The page's tier rule is broken:\n  ${faults.join('\n  ')}`);
    process.exit(1);
  }
}
