// Speech in the real page against the real back end: Read Aloud with a tiny generated voice,
// audio export to MP3, and voice typing from a WAV file through the stand-in speech engine.
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import type { Page } from '@playwright/test';
import { binary, expect, openApp } from './backend';
import { withAi } from './ai';
import { test } from './backend';
import { answerDialogs, openHandedOver, shootThemes, startWithNotes, tab, tabNamed } from './pages';

test.use({
  launchOptions: {
    executablePath: process.env.VELLUMLY_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  },
});

const VOICE = 'kitten-tiny';
const dataDir = (home: string) => join(home, '.local', 'share', 'com.tolemlabs.vellumly');

/** A tiny voice the real speech engine loads, made with Debian's python3-onnx. */
function makeVoice(home: string, name = VOICE) {
  const folder = join(dataDir(home), 'voices', name);
  execFileSync('/usr/bin/python3', [join(__dirname, '..', 'tts', 'make_tiny_kitten.py'), folder, name]);
}
// A catalogue pack with eight speakers, stood in for by the tiny voice.
const PACK = 'kitten-nano-en-v0_2-fp16';

async function chooseVoice(page: Page) {
  await page.evaluate((v) => localStorage.setItem('vellumly-tts-voice', v), VOICE);
}

// Long enough sentences that each chunk plays for a few seconds with the tiny voice.
const LONG = 'along the winding river path past the old stone mill and the quiet meadows full of tall grass';
const NOTE = [
  `# A walk ${LONG}`,
  '',
  `We met Dr. Smith ${LONG}. Then we left.`,
  '',
  `The river was cold ${LONG}.`,
  '',
  `Home at last ${LONG}.`,
  '',
].join('\n');

async function openInViewer(page: Page, url: string) {
  await openApp(page, url);
  await chooseVoice(page);
  await expect(tab(page, tabNamed('walk.md'))).toHaveAttribute('aria-selected', 'true');
  await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Viewer', exact: true }).click();
}

test('Read Aloud reads the note block by block, skips, and Alt-click starts at a block', async ({ page }) => {
  // Synthesis shares the machine with the other tests running beside this one.
  test.setTimeout(60_000);
  const backend = await startWithNotes({ 'walk.md': NOTE }, { prepare: makeVoice, args: (home) => [join(home, 'Vellumly', 'walk.md')] });
  try {
    await openInViewer(page, backend.url);
    const view = page.locator('.reading-view');
    await view.getByRole('button', { name: 'Read Aloud', exact: true }).click();
    // The first sentence is a chunk of its own; the heading is block 0.
    const count = view.getByTestId('read-aloud-progress').locator('.count');
    await expect(count).toHaveText(/^1 \/ \d+$/);
    await expect(view.locator('h1.tts-active')).toContainText('A walk');
    await shootThemes(page, 'read-aloud-playing');
    await view.getByRole('button', { name: 'Skip Forward' }).click();
    await expect(count).toHaveText(/^2 \/ /);
    await expect(view.locator('p.tts-active')).toContainText('Dr. Smith');
    await view.getByRole('button', { name: 'Stop Reading' }).click();
    await expect(view.locator('.tts-active')).toHaveCount(0);

    // Alt-click on the last paragraph: it alone is read, then the reading ends by itself.
    await view.locator('p', { hasText: 'Home at last' }).click({ modifiers: ['Alt'] });
    await expect(view.locator('p.tts-active')).toContainText('Home at last');
    // It reads on to the end and stops by itself.
    await expect(view.getByRole('button', { name: 'Read Aloud', exact: true })).toBeVisible({ timeout: 25_000 });
    await expect(view.locator('.tts-active')).toHaveCount(0);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

test('Export Audio writes an MP3 that holds MPEG frames; a cancelled export shows nothing', async ({ page }) => {
  const long = Array.from({ length: 1500 }, (_, i) => `Paragraph number ${i} goes on a little.`).join('\n\n');
  const backend = await startWithNotes({ 'walk.md': NOTE, 'long.md': long }, { prepare: makeVoice, args: (home) => [join(home, 'Vellumly', 'walk.md')] });
  try {
    await openInViewer(page, backend.url);
    const out = join(backend.home, 'walk.mp3');
    await answerDialogs(page, [out]);
    await page.locator('[data-affordance="exportAudio"]').click();
    const done = page.getByRole('dialog', { name: 'Export Complete' });
    await expect(done).toContainText(`Saved audio to ${out}.`, { timeout: 20_000 });
    const mp3 = readFileSync(out);
    // An MPEG audio frame header (sync bits, layer III) near the start; LAME writes no ID3 tag here.
    const sync = mp3.findIndex((b, i) => b === 0xff && (mp3[i + 1]! & 0xe6) === 0xe2);
    expect(sync).toBeGreaterThanOrEqual(0);
    expect(mp3.length).toBeGreaterThan(1000);
    await done.getByRole('button', { name: 'OK' }).click();

    // A long note: cancel once progress shows; no dialog follows and nothing is written.
    await openHandedOver(page, join(backend.home, 'Vellumly', 'long.md'));
    const cancelled = join(backend.home, 'long.mp3');
    await answerDialogs(page, [cancelled]);
    await page.locator('[data-affordance="exportAudio"]').click();
    const overlay = page.getByTestId('progress-overlay');
    await expect(overlay).toContainText(/% , sentence [1-9]\d* of \d+/, { timeout: 20_000 });
    await shootThemes(page, 'export-overlay');
    await overlay.getByRole('button', { name: 'Cancel' }).click();
    await expect(overlay).toHaveCount(0, { timeout: 20_000 });
    await expect(page.getByRole('dialog')).toHaveCount(0);
    expect(existsSync(cancelled)).toBe(false);
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

// 16 kHz mono: quiet, speech-like tone, quiet (30 ms frames).
function micWav(path: string) {
  const frames: [number, boolean][] = [
    [10, false],
    [40, true],
    [30, false],
  ];
  const samples: number[] = [];
  for (const [n, speech] of frames) for (let i = 0; i < n * 480; i++) samples.push((i % 2 ? -1 : 1) * (speech ? 3277 : 16));
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((s, i) => data.writeInt16LE(s, i * 2));
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(16000, 24);
  header.writeUInt32LE(32000, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, Buffer.concat([header, data]));
}

/** The stand-in engine and a model file where the program looks for them. */
function dictationReady(home: string) {
  const data = dataDir(home);
  const lib = join(dirname(binary), 'fake-parakeet', 'abi5', 'libparakeet.so');
  mkdirSync(join(data, 'stt', 'lib'), { recursive: true });
  copyFileSync(lib, join(data, 'stt', 'lib', 'libparakeet.so'));
  writeFileSync(join(data, 'stt', 'tdt-0.6b-v3-q8_0.gguf'), 'GGUF stand-in model');
}

/** Options that start the back end with dictation ready and a WAV file as its microphone. */
function withMicrophone(extra: Record<string, string> = {}) {
  const wav = join(mkdtempSync(join(tmpdir(), 'vellumly-mic-')), 'mic.wav');
  micWav(wav);
  return {
    env: { VELLUMLY_CAPTURE_WAV: wav, VELLUMLY_CAPTURE_SPEED: '1', FAKE_PARAKEET_TEXT: 'hello from the microphone', ...extra },
    prepare: dictationReady,
  };
}

test('dictation into the source editor shows the live text and inserts the final text', async ({ page }) => {
  const mic = withMicrophone();
  const backend = await startWithNotes({ 'walk.md': 'Start: ' }, { ...mic, args: (home) => [join(home, 'Vellumly', 'walk.md')] });
  try {
    await openApp(page, backend.url);
    await expect(tab(page, tabNamed('walk.md'))).toHaveAttribute('aria-selected', 'true');
    await page.getByRole('group', { name: 'View mode' }).getByRole('button', { name: 'Editor', exact: true }).click();
    const pane = page.locator('.source-pane');
    await pane.locator('.cm-content').click();
    await page.keyboard.press('Control+End');
    const button = pane.getByTestId('dictation-button');
    await expect(button).toHaveAttribute('aria-label', 'Dictate into the note');
    await button.click();
    await expect(button).toHaveAttribute('aria-label', 'Stop recording (Escape cancels)');
    await expect(pane.getByTestId('dictation-live')).toHaveText('hello from the microphone', { timeout: 10_000 });
    await shootThemes(page, 'dictation-widget');
    await button.click();
    await expect(pane.locator('.cm-content')).toHaveText('Start: hello from the microphone', { timeout: 10_000 });
    await expect(button).toHaveAttribute('aria-label', 'Dictate into the note');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});

const chatPanel = (page: Page) => page.getByTestId('assistant-panel');

async function openAssistant(page: Page) {
  await page.keyboard.press('Control+j');
  await expect(chatPanel(page).locator('[data-session-ready="true"]')).toBeVisible();
}

test('Escape during chat dictation puts back the text the box had', async ({ page }) => {
  await withAi(page, { notes: { 'Plants.md': '# Plants\n' }, ...withMicrophone() }, async () => {
    await openAssistant(page);
    const box = chatPanel(page).getByRole('textbox', { name: 'Message' });
    await box.fill('draft question');
    const mic = chatPanel(page).getByTestId('chat-dictation');
    await expect(mic).toHaveAttribute('aria-label', 'Dictate');
    await mic.click();
    await expect(box).toHaveValue('draft question hello from the microphone', { timeout: 10_000 });
    await page.keyboard.press('Escape');
    await expect(box).toHaveValue('draft question');
    await expect(mic).toHaveAttribute('aria-label', 'Dictate');
  });
});

test('a chat stop that never answers gives up, says so and cancels the recording', async ({ page }) => {
  // The page's start sets its test timings after this; the shrunk watchdog is kept in them.
  await page.addInitScript(() => {
    let timings: Record<string, number> = { dictationStopWatchdogMs: 300 };
    Object.defineProperty(window, 'vellumlyTimings', {
      configurable: true,
      get: () => timings,
      set: (v: Record<string, number>) => (timings = { ...v, dictationStopWatchdogMs: 300 }),
    });
  });
  await withAi(page, { notes: { 'Plants.md': '# Plants\n' }, ...withMicrophone({ FAKE_PARAKEET_STALL_MS: '4000' }) }, async () => {
    await openAssistant(page);
    const mic = chatPanel(page).getByTestId('chat-dictation');
    await mic.click();
    await expect(mic).toHaveAttribute('aria-label', 'Stop recording (Escape cancels)');
    await mic.click();
    await expect(chatPanel(page).getByTestId('chat-dictation-hint')).toHaveText(
      'We could not turn that into text. Try again, a little closer to the microphone.',
    );
    // The recording was cancelled: a new one can start at once.
    await expect(mic).toHaveAttribute('aria-label', 'Dictate');
  });
});

test('the Dictation and Read Aloud sections of Settings list the tiers and voices and store a choice', async ({ page }) => {
  const backend = await startWithNotes({}, { prepare: (home) => (makeVoice(home, PACK), dictationReady(home)) });
  try {
    await openApp(page, backend.url);
    await page.locator('[data-affordance="openSettings"]').click();
    const settings = page.getByRole('dialog', { name: 'Settings' });
    await settings.getByRole('navigation').getByText('Dictation', { exact: true }).click();
    const tier = settings.getByTestId('stt-tier');
    await expect(tier).toContainText('Multilingual');
    await expect(tier).toContainText('Installed');
    await expect(tier.getByRole('radio', { name: 'Use Multilingual for dictation' })).toHaveAttribute('aria-checked', 'true');
    expect(await page.evaluate(() => localStorage.getItem('vellumly-stt-tier'))).toBe('multilingual');
    await shootThemes(page, 'settings-dictation');

    await settings.getByRole('navigation').getByText('Read Aloud', { exact: true }).click();
    await settings.getByRole('button', { name: 'Set speed to 1.25x' }).click();
    await expect(settings.getByTestId('reading-speed')).toHaveText('1.25x');
    // Nothing of the smallest voices is installed: the pack is offered.
    await expect(settings.getByText('Get the Base voices')).toBeVisible();
    await settings.getByRole('tab', { name: /Balanced/ }).click();
    const mine = settings.getByRole('radio', { name: /^Voice 2 F \(Kitten nano fp16\)/ });
    await mine.click();
    await expect(mine).toHaveAttribute('aria-checked', 'true');
    expect(await page.evaluate(() => localStorage.getItem('vellumly-tts-voice'))).toBe(`${PACK}#1`);
    await expect(settings.getByRole('button', { name: 'Remove the Balanced voices' })).toBeVisible();
    expect(await page.evaluate(() => localStorage.getItem('vellumly-tts-speed'))).toBe('1.25');
    await shootThemes(page, 'settings-read-aloud');
  } finally {
    await page.context().close();
    await backend.stop();
  }
});
