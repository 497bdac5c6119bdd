import { describe, expect, it, vi } from 'vitest';

const spoken: string[] = [];
vi.mock('../../base/bridge/clients', () => ({
  speech: {
    synthesize: async (text: string) => {
      spoken.push(text);
      if (text.includes('boom')) throw new Error('synthesis returned no audio');
      return [];
    },
  },
}));

const { AnswerSpeaker } = await import('./answerSpeaker');
const flush = () => new Promise((r) => setTimeout(r, 0));
const sink = { play: async () => {}, pause: () => {}, resume: () => {}, stop: () => {}, position: () => 0 };

describe('the answer speaker', () => {
  it('speaks complete sentences as the answer streams, then the rest at the end, and goes on after an error', async () => {
    spoken.length = 0;
    const errors: string[] = [];
    const speaker = new AnswerSpeaker('v', (m) => errors.push(m), sink);
    speaker.feed('**Roots** drink');
    speaker.feed('**Roots** drink water. They grow');
    await flush();
    expect(spoken).toEqual(['Roots drink water.']);
    speaker.feed('**Roots** drink water. They grow down. A boom here! And');
    speaker.finish('**Roots** drink water. They grow down. A boom here! And the end');
    await flush();
    await flush();
    expect(spoken).toEqual(['Roots drink water.', 'They grow down.', 'A boom here!', 'And the end']);
    expect(errors).toEqual(['Read Aloud error: synthesis returned no audio']);
  });

  it('says nothing more after a stop', async () => {
    spoken.length = 0;
    const speaker = new AnswerSpeaker('v', () => {}, sink);
    speaker.feed('One. Two. Three');
    speaker.stop();
    await flush();
    expect(spoken.length).toBeLessThanOrEqual(1);
    speaker.feed('Four. Five');
    await flush();
    expect(spoken.at(-1)).toBe('Four.');
  });
});
