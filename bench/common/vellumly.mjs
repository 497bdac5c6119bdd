// Starts the program as a browser door over a given HOME and resolves with the address it prints
// on its first line. Shared by the page benchmarks.
import { spawn } from 'node:child_process';
import { join } from 'node:path';

export function serveVellumly(binary, home, extraArgs = []) {
  const child = spawn(binary, ['--serve', '--port', '0', ...extraArgs], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, '.local', 'share'), XDG_RUNTIME_DIR: join(home, 'run') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) resolve({ url: out.slice(0, nl).trim(), child });
    });
    child.on('exit', (c) => reject(new Error(`vellumly exited with ${c}`)));
  });
}
