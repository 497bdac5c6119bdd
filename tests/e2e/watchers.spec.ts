import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openApp, test } from './backend';
import './pages';

test('the page hears "workspace-changed" after a file is created on disk', async ({ page, backend }) => {
  const notes = join(backend.home, 'Notes');
  mkdirSync(notes, { recursive: true });
  // The workspace watches its library once restored; this test's own watch replaces that one.
  await openApp(page, backend.url);
  await page.evaluate(async (folder) => {
    const bridge = window.vellumlyBridge;
    (window as unknown as { changes: number }).changes = 0;
    await bridge.listenEvent('workspace-changed', () => {
      (window as unknown as { changes: number }).changes++;
    });
    await bridge.invoke('watch_workspace', { paths: [folder] });
  }, notes);
  writeFileSync(join(notes, 'new note.md'), '# New');
  await page.waitForFunction(() => (window as unknown as { changes: number }).changes === 1);
});
