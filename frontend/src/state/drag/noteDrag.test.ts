import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { consumeDragClick, DRAG_THRESHOLD_PX, noteDrag, registerNoteDrop, startNoteDrag } from './noteDrag';

const pointer = (type: string, x: number, y: number) => new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true });
const note = { path: '/lib/a.md', name: 'a.md' };

describe('note drag', () => {
  const target = document.createElement('div');
  target.setAttribute('data-note-drop', 'chat');
  document.body.appendChild(target);
  let under: Element | null = null;
  document.elementFromPoint = () => under;
  afterEach(() => {
    under = null;
    window.dispatchEvent(new Event('blur'));
  });

  it('stays a click below the threshold, then drops on a registered target with the pointer position', () => {
    const handler = vi.fn();
    const off = registerNoteDrop('chat', handler);
    startNoteDrag(note, pointer('pointerdown', 10, 10));
    window.dispatchEvent(pointer('pointermove', 10 + DRAG_THRESHOLD_PX - 1, 10));
    expect(get(noteDrag).active).toBe(false);
    under = target;
    window.dispatchEvent(pointer('pointermove', 10, 10 + DRAG_THRESHOLD_PX));
    expect(get(noteDrag)).toMatchObject({ active: true, note, overDrop: true });
    window.dispatchEvent(pointer('pointerup', 40, 50));
    expect(handler).toHaveBeenCalledWith(note, 40, 50);
    // the click that ends the drag opens nothing
    expect(consumeDragClick()).toBe(true);
    expect(consumeDragClick()).toBe(false);
    expect(get(noteDrag).active).toBe(false);
    off();
  });

  it('Escape and a release outside any target end the drag without effect', () => {
    const handler = vi.fn();
    const off = registerNoteDrop('chat', handler);
    startNoteDrag(note, pointer('pointerdown', 0, 0));
    window.dispatchEvent(pointer('pointermove', 20, 0));
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(get(noteDrag).active).toBe(false);
    under = target;
    window.dispatchEvent(pointer('pointerup', 20, 0));
    startNoteDrag(note, pointer('pointerdown', 0, 0));
    under = null;
    window.dispatchEvent(pointer('pointermove', 20, 0));
    window.dispatchEvent(pointer('pointerup', 20, 0));
    expect(handler).not.toHaveBeenCalled();
    off();
  });
});
