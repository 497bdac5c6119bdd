import { describe, expect, it } from 'vitest';
import { BUILTIN_VOICE_ID, chooseVoice, hasBuiltinVoice } from './voiceChoice';

describe('the voice Read Aloud uses', () => {
  const builtin = { id: BUILTIN_VOICE_ID, is_fallback: true };
  const kitten = { id: 'kitten-nano-en-v0_8-int8', is_fallback: true };
  const kitten1 = { id: 'kitten-nano-en-v0_8-int8#1', is_fallback: true };
  const downloaded = { id: 'kokoro-en#3', is_fallback: false };
  it.each([
    { stored: 'kokoro-en#3', installed: [builtin, downloaded], expected: 'kokoro-en#3' },
    { stored: null, installed: [builtin, downloaded], expected: BUILTIN_VOICE_ID },
    { stored: null, installed: [kitten, kitten1, downloaded], expected: kitten.id },
    { stored: null, installed: [downloaded], expected: null },
    { stored: null, installed: [], expected: null },
  ])('stored $stored', ({ stored, installed, expected }) => {
    expect(chooseVoice(stored, installed)).toBe(expected);
  });

  it('knows when the built-in voice is the one ready', () => {
    expect(hasBuiltinVoice([builtin, downloaded])).toBe(true);
    expect(hasBuiltinVoice([kitten, downloaded])).toBe(false);
  });
});
