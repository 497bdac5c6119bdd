import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { cpSync } from 'node:fs';
import { resolve } from 'node:path';
import type { Plugin } from 'vite';

// The PDF viewer's character maps, standard fonts, colour profiles and decoders are served from
// the page's own origin under /pdfjs/, packed into the program like every other asset.
function pdfjsAssets(): Plugin {
  let outDir = 'dist';
  let root = '.';
  return {
    name: 'vellumly-pdfjs-assets',
    apply: 'build',
    configResolved(config) {
      root = config.root;
      outDir = resolve(config.root, config.build.outDir);
    },
    writeBundle() {
      for (const folder of ['cmaps', 'standard_fonts', 'wasm', 'iccs']) {
        cpSync(resolve(root, 'node_modules/pdfjs-dist', folder), resolve(outDir, 'pdfjs', folder), { recursive: true });
      }
    },
  };
}

export default defineConfig(({ mode }) => ({
  plugins: [svelte(), pdfjsAssets()],
  // Component tests mount Svelte in jsdom, which needs the browser build of Svelte.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
  build: {
    target: 'es2022',
    // The page runs under a policy without inline scripts: keep every script in its own file.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    // Readable function names in a performance profile of a release build (bench/README.md).
    ...((globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.VELLUMLY_FRONTEND_MINIFY === '0' ? { minify: false } : {}),
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // Component tests that first load a large library (ECharts, CodeMirror's languages) take a
    // second alone and several on a busy two-core machine; a hang still fails.
    testTimeout: 30_000,
  },
}));
