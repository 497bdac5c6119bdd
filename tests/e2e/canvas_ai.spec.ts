// AI cards on a canvas through the engine stand-in: a card from two selected cards, and Expand.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { expect, test } from '@playwright/test';
import { chatRequests, LIBRARY_FOLDER, withAi } from './ai';
import { canvasCard, shootThemes } from './pages';

const CANVAS = JSON.stringify({
  nodes: [
    { id: 'a', type: 'text', x: 0, y: 0, width: 250, height: 150, text: 'Leaves make sugar from light.' },
    { id: 'b', type: 'text', x: 300, y: 40, width: 250, height: 150, text: 'Roots drink water from the soil.' },
  ],
  edges: [],
});

test('an AI card from two selected cards, and Expand of one card, land in the canvas file', async ({ page }) => {
  const replies = [
    { match: 'You are writing one concise markdown card', content: 'Leaves and roots together feed the whole plant.' },
    { match: 'You expand one idea card', content: '[{"title":"Sugar","text":"Made in leaves."},{"title":"Light","text":"Drives it."},{"title":"Water","text":"From roots."}]' },
  ];
  await withAi(page, { replies, prepare: (home) => writeFileSync(join(home, LIBRARY_FOLDER, 'Plants.canvas'), CANVAS) }, async (backend) => {
    const file = join(backend.home, LIBRARY_FOLDER, 'Plants.canvas');
    await page.getByRole('treeitem', { name: 'Plants.canvas', exact: true }).click();
    await expect(canvasCard(page, 'a')).toBeVisible();
    const generate = page.getByTitle('Select one or more cards first');
    await expect(generate).toBeDisabled();

    await canvasCard(page, 'a').click();
    await canvasCard(page, 'b').click({ modifiers: ['ControlOrMeta'] });
    await page.getByTitle('Generate a card from the selected cards').click();
    const box = page.getByRole('textbox', { name: 'What should the new card say about the selected cards?' });
    await box.fill('How do they work together?');
    await shootThemes(page, 'canvas-ai-box');
    await box.press('Enter');
    await expect(page.getByText('Leaves and roots together feed the whole plant.')).toBeVisible();
    await expect.poll(() => readFileSync(file, 'utf8')).toContain('Leaves and roots together feed the whole plant.');
    const saved = JSON.parse(readFileSync(file, 'utf8')) as { nodes: Record<string, unknown>[]; edges: Record<string, unknown>[] };
    const ai = saved.nodes.find((n) => n.text === 'Leaves and roots together feed the whole plant.')!;
    expect(ai).toMatchObject({ x: 610, y: 0, width: 320, height: 220, vellumly: { ai: { prompt: 'How do they work together?', sourceNodeIds: ['a', 'b'] } } });
    const sent = chatRequests(backend).find((r) => r.messages[0]?.content.startsWith('You are writing one concise markdown card'));
    expect(sent?.messages[1]?.content).toBe('## card:a\n\nLeaves make sugar from light.\n\n## card:b\n\nRoots drink water from the soil.');

    await page.locator('.svelte-flow__pane').click({ position: { x: 5, y: 5 } });
    await canvasCard(page, 'a').click();
    await page.getByTitle('Expand this card into related cards').click();
    await expect.poll(() => (JSON.parse(readFileSync(file, 'utf8')) as { edges: unknown[] }).edges.length).toBe(3);
    const after = JSON.parse(readFileSync(file, 'utf8')) as { nodes: { text?: string; x: number; y: number }[]; edges: { fromNode: string }[] };
    expect(after.nodes.filter((n) => n.text?.startsWith('## ')).map((n) => [n.text, n.x, n.y])).toEqual([
      ['## Sugar\n\nMade in leaves.', 370, -170],
      ['## Light\n\nDrives it.', 370, 0],
      ['## Water\n\nFrom roots.', 370, 170],
    ]);
    expect(after.edges.every((e) => e.fromNode === 'a')).toBe(true);
    await shootThemes(page, 'canvas-ai');
  });
});

test('without a chat model the canvas offers no AI buttons', async ({ page }) => {
  await withAi(page, { installChatModel: false, prepare: (home) => writeFileSync(join(home, LIBRARY_FOLDER, 'Plants.canvas'), CANVAS) }, async () => {
    await page.getByRole('treeitem', { name: 'Plants.canvas', exact: true }).click();
    await expect(canvasCard(page, 'a')).toBeVisible();
    await expect(page.getByRole('button', { name: 'Delete Selected' })).toBeVisible();
    await expect(page.getByTitle('Select one or more cards first')).toHaveCount(0);
  });
});
