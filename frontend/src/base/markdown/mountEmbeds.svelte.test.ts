import { afterEach, describe, expect, it } from 'vitest';
import type { Component } from 'svelte';
import { createEmbedMounter, type EmbedProps } from './mountEmbeds';
import ChartEmbed from '../../features/charts/ChartEmbed.svelte';

// Chart blocks that do not parse draw nothing, so the embed's own error text shows what it got.
const Embed = ChartEmbed as unknown as Component<EmbedProps<null, null>>;

afterEach(() => {
  document.body.innerHTML = '';
});

describe('mounting embeds', () => {
  it('mounts ten, explains the rest, decodes bodies and unmounts before mounting again', () => {
    const root = document.body.appendChild(document.createElement('div'));
    const bodies = Array.from({ length: 12 }, (_, i) => (i % 2 === 0 ? '[1]' : 'x'));
    root.innerHTML = bodies.map((b) => `<div class="e" data-body="${encodeURIComponent(b)}">old</div>`).join('');
    const mounter = createEmbedMounter(Embed, '.e', null, null);
    mounter.sync(root);
    const holders = Array.from(root.querySelectorAll('.e'));
    expect(holders.slice(0, 10).map((h) => h.querySelector('.chart-error span')?.textContent)).toEqual(
      Array.from({ length: 5 }, () => ['Chart block must be a JSON object.', 'Chart block is not valid JSON.']).flat(),
    );
    expect(holders.slice(10).map((h) => h.textContent)).toEqual(Array(2).fill('Too many embedded views (showing the first 10).'));
    mounter.sync(root);
    expect(root.querySelectorAll('.chart-error')).toHaveLength(10);
    mounter.destroy();
    expect(root.querySelectorAll('.chart-error')).toHaveLength(0);
  });

  it('treats a body that is not valid URI encoding as empty', () => {
    const root = document.body.appendChild(document.createElement('div'));
    root.innerHTML = '<div class="e" data-body="%E0%A4%A"></div>';
    const mounter = createEmbedMounter(Embed, '.e', null, null);
    mounter.sync(root);
    expect(root.querySelector('.chart-error span')?.textContent).toBe('Chart block is not valid JSON.');
    mounter.destroy();
  });
});
