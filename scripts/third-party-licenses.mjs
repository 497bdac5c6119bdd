// Writes THIRD_PARTY_LICENSES.md: every npm package the built front end and the bundled native
// libraries come from (production dependencies, followed through node_modules), and the Debian
// libraries the program links. Run after `scripts/setup`: node scripts/third-party-licenses.mjs
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

function licenceOf(pkg) {
  if (typeof pkg.license === 'string') return pkg.license;
  if (pkg.license && typeof pkg.license.type === 'string') return pkg.license.type;
  if (Array.isArray(pkg.licenses)) return pkg.licenses.map((l) => l.type ?? l).join(' OR ');
  return 'see the package';
}

// Production dependencies of the project in `dir`, with everything they need in turn.
function collect(dir) {
  const found = new Map();
  const visit = (name, from) => {
    let at = from;
    for (;;) {
      const file = join(at, 'node_modules', name, 'package.json');
      if (existsSync(file)) {
        if (found.has(file)) return;
        const pkg = JSON.parse(readFileSync(file, 'utf8'));
        found.set(file, { name, version: pkg.version, licence: licenceOf(pkg) });
        for (const dep of Object.keys({ ...pkg.dependencies, ...pkg.optionalDependencies })) visit(dep, dirname(file));
        return;
      }
      if (at === dir || at === dirname(at)) return;  // optional and absent
      at = dirname(at).endsWith('node_modules') ? dirname(dirname(at)) : dirname(at);
    }
  };
  const own = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  for (const dep of Object.keys({ ...own.dependencies, ...own.optionalDependencies })) visit(dep, dir);
  return [...found.values()].sort((a, b) => a.name.localeCompare(b.name) || a.version.localeCompare(b.version));
}

const debian = [
  ['GTK 3', 'LGPL-2.1-or-later'], ['WebKitGTK', 'LGPL-2.1 and BSD-2-Clause'], ['GLib', 'LGPL-2.1-or-later'],
  ['SQLite', 'public domain'], ['libsodium', 'ISC'], ['libargon2', 'CC0-1.0 or Apache-2.0'],
  ['libcurl', 'curl'], ['OpenSSL', 'Apache-2.0'], ['Boost', 'BSL-1.0'], ['ICU', 'Unicode-3.0'],
  ['libarchive', 'BSD-2-Clause'], ['LZ4', 'BSD-2-Clause'], ['Brotli', 'MIT'], ['LAME', 'LGPL-2.0-or-later'],
  ['PortAudio', 'MIT'], ['libsecret', 'LGPL-2.1-or-later'], ['nlohmann/json', 'MIT'], ['cpp-httplib', 'MIT'],
  ['BLAKE3 (C sources)', 'CC0-1.0 or Apache-2.0'], ['eSpeak NG data (espeak-ng-data)', 'GPL-3.0-or-later'],
];

const table = (rows) => ['| Component | Version | Licence |', '|---|---|---|', ...rows.map((r) => `| ${r.name} | ${r.version} | ${r.licence} |`)].join('\n');
const out = [
  '# Third-party software in Vellumly',
  '',
  'Vellumly itself is proprietary (see LICENSE). It is built with, and ships, the software below under',
  "each component's own licence. Each package's full licence text is in its source package.",
  '',
  '## Libraries of the system (Debian packages the program links)',
  '',
  ['| Component | Licence |', '|---|---|', ...debian.map(([n, l]) => `| ${n} | ${l} |`)].join('\n'),
  '',
  '## Bundled native libraries',
  '',
  table([
    ...collect(join(root, 'third_party', 'sqlite-vec')),
    ...collect(join(root, 'third_party', 'sherpa-onnx')),
    { name: 'ONNX Runtime (libonnxruntime.so, shipped with sherpa-onnx)', version: 'as shipped', licence: 'MIT' },
  ]),
  '',
  '## The page (compiled into the program)',
  '',
  table(collect(join(root, 'frontend'))),
  '',
];
writeFileSync(join(root, 'THIRD_PARTY_LICENSES.md'), out.join('\n'));
