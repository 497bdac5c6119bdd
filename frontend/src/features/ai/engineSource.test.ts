import { describe, expect, it } from 'vitest';
import { describeEngine, ENGINE_DOWNLOADABLE_TEXT, ENGINE_NONE_TEXT } from './engineSource';
import type { EngineStatus } from '../../base/model';

describe('describeEngine', () => {
  const cases: [string, EngineStatus | null, string, boolean][] = [
    ['not known yet', null, '', false],
    ['built at setup', { installed: true, source: 'bundled', release: 'v0.5.0 (de3ff81)' }, 'Local engine: llama.cpp v0.5.0 (de3ff81), built when Vellumly was set up.', false],
    ['built at setup, no release file', { installed: true, source: 'bundled', release: '  ' }, 'Local engine: llama.cpp, built when Vellumly was set up.', false],
    ['in the engine folder', { installed: true, source: 'installed', release: 'b4567' }, "Local engine: llama.cpp b4567, installed in Vellumly's engine folder.", false],
    ['an older back end without a source', { installed: true }, "Local engine: llama.cpp, installed in Vellumly's engine folder.", false],
    ['the user\'s own', { installed: true, source: 'own', program: '/opt/llama/llama-server' }, 'Local engine: your own llama-server (/opt/llama/llama-server).', false],
    ['none, nothing to download: how to get one', { installed: false, source: 'none', downloadable: false }, ENGINE_NONE_TEXT, false],
    ['none, a build in the catalogue', { installed: false, source: 'none', downloadable: true }, ENGINE_DOWNLOADABLE_TEXT, true],
  ];
  it.each(cases)('%s', (_name, status, text, canDownload) => {
    expect(describeEngine(status)).toEqual({ text, canDownload });
  });

  it('the way to an engine is one sentence', () => {
    for (const t of [ENGINE_NONE_TEXT, ENGINE_DOWNLOADABLE_TEXT]) expect(t.match(/\.(\s|$)/g)?.length).toBe(1);
  });
});
