import { describe, expect, it } from 'vitest';
import type { AgentUiOps } from './applyAction';
import { holdingChat } from './holdChat';

function fakeUi(log: string[], failOpen = false): AgentUiOps {
  return {
    open: async (p) => {
      log.push(`open ${p}`);
      if (failOpen) throw new Error('gone');
    },
    isOpenTab: () => false,
    isDirtyNote: () => false,
    refreshOpenNote: () => log.push('refresh'),
    applyToOpenNote: async () => 'applied',
    reviewEditInNote: async (p) => (log.push(`review ${p}`), true),
    isActiveCanvas: () => false,
    addToActiveCanvas: () => true,
    resolveOpenCanvasPath: () => null,
  };
}

describe('an applied action holds the chat it was applied in', () => {
  it('wraps only what changes the active tab, and ends the hold after a failure too', async () => {
    const log: string[] = [];
    const held = holdingChat(fakeUi(log), { begin: () => log.push('begin'), end: () => log.push('end') });
    await held.open('/a.md');
    await held.reviewEditInNote!('/b.md', 'x', 'label');
    held.refreshOpenNote('/c.md', 'y');
    expect(log).toEqual(['begin', 'open /a.md', 'end', 'begin', 'review /b.md', 'end', 'refresh']);

    const failing: string[] = [];
    const broken = holdingChat(fakeUi(failing, true), { begin: () => failing.push('begin'), end: () => failing.push('end') });
    await expect(broken.open('/x.md')).rejects.toThrow('gone');
    expect(failing).toEqual(['begin', 'open /x.md', 'end']);
  });

  it('keeps a missing review as missing, so the action says it cannot review', () => {
    const ui = fakeUi([]);
    delete ui.reviewEditInNote;
    expect(holdingChat(ui, { begin() {}, end() {} }).reviewEditInNote).toBeUndefined();
  });
});
