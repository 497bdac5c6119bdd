import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, openApp, startBackend, test } from './backend';
import { tryInPage } from './pages';

// A 1 x 1 PNG, held inside the web page as a data: address.
const PNG_B64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

test('a web page is imported with its picture and saved as a note beside its image folder', async ({ page }) => {
  const backend = await startBackend({
    prepare: (home) => {
      mkdirSync(join(home, 'Notes'), { recursive: true });
      writeFileSync(
        join(home, 'page.html'),
        `<html><body><h1>Trip notes</h1><p>We walked <b>far</b>.</p><img src="data:image/png;base64,${PNG_B64}" alt="Map"></body></html>`,
      );
      writeFileSync(join(home, 'notes.txt'), 'plain text');
    },
  });
  try {
    await openApp(page, backend.url);
    // The shipped converter is found beside the program.
    const converted = (await tryInPage(page, 'convert_to_markdown', { inputPath: join(backend.home, 'page.html') })).ok as {
      markdown: string;
      image_count: number;
      import_id: string;
    };
    expect(converted.markdown).toContain('# Trip notes');
    expect(converted.markdown).toContain('We walked **far**.');
    expect(converted.image_count).toBe(1);
    const dest = join(backend.home, 'Notes', 'Trip.md');
    const saved = await tryInPage(page, 'finalize_import', {
      importId: converted.import_id,
      destPath: dest,
      content: converted.markdown,
    });
    expect(saved).toEqual({ ok: { assets_folder: 'Trip.assets', moved: 1, planned: 1 } });
    expect(readFileSync(dest, 'utf8')).toContain('![Map](<Trip.assets/img-001.png>)');
    expect(readFileSync(join(backend.home, 'Notes', 'Trip.assets', 'img-001.png'))).toEqual(Buffer.from(PNG_B64, 'base64'));
    expect(readdirSync(join(backend.dataDir, 'vellum-import-staging'))).toEqual([]);

    // Failures arrive as {code, message} objects.
    expect(await tryInPage(page, 'convert_to_markdown', { inputPath: join(backend.home, 'notes.txt') })).toEqual({
      error: { code: 'UnsupportedFormat', message: 'Vellumly cannot convert this file type yet.' },
    });
    expect(await tryInPage(page, 'finalize_import', { importId: converted.import_id, destPath: dest, content: '' })).toEqual({
      error: { code: 'ConversionFailed', message: 'This import has expired; please try again.' },
    });
  } finally {
    await backend.stop();
  }
});
