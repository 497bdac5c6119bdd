// What the library generators share: their command line and their random numbers, so the same
// seed and note count always give the same bytes.

/** `--out DIR [--notes N] [--seed S]`; `script` names the generator in the usage line. */
export function parseLibraryArgs(argv, script) {
  const args = { notes: 10000, seed: 1, out: null };
  for (let i = 2; i < argv.length; i++) {
    const key = argv[i];
    const value = argv[++i];
    if (key === '--notes') args.notes = Number.parseInt(value, 10);
    else if (key === '--seed') args.seed = Number.parseInt(value, 10);
    else if (key === '--out') args.out = value;
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.out) throw new Error(`usage: ${script} --out DIR [--notes N] [--seed S]`);
  if (!Number.isInteger(args.notes) || args.notes < 1) throw new Error('--notes must be a positive integer');
  return args;
}

/** mulberry32: small, fast and the same on every machine. */
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
