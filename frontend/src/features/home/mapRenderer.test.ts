import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CameraPlace } from './pictureMove';

// A stand-in for sigma's renderer with the parts the note map's renderer overrides and reads: its
// camera, its layers, a render that records each frame it would draw (and whether it left the
// links out, as a frame of the notes alone does), a picking read and a resize of its box.
const box = { width: 800, height: 600 };
const frames: { linksLeftOut: boolean }[] = [];
vi.mock('sigma', () => {
  class FakeCamera {
    state: CameraPlace = { x: 0.5, y: 0.5, ratio: 1, angle: 0 };
    private listeners: (() => void)[] = [];
    on(_event: string, listener: () => void) {
      this.listeners.push(listener);
    }
    isAnimated() {
      return false;
    }
    getState() {
      return this.state;
    }
    moveTo(place: Partial<CameraPlace>) {
      this.state = { ...this.state, ...place };
      for (const l of this.listeners) l();
    }
  }
  class FakeSigma {
    settings = { hideEdgesOnMove: false, hideLabelsOnMove: false };
    mouseCaptor = { isMoving: false };
    camera = new FakeCamera();
    renderFrame: number | null = null;
    needToProcess = false;
    elements: Record<string, HTMLElement> = { edges: document.createElement('canvas'), nodes: document.createElement('canvas'), mouse: document.createElement('canvas') };
    nodePrograms = {};
    width = box.width;
    height = box.height;
    pixelRatio = 1;
    render() {
      this.renderFrame = null;
      this.resize();
      frames.push({ linksLeftOut: this.settings.hideEdgesOnMove });
      return this;
    }
    scheduleRender() {
      this.renderFrame ??= 1;
      return this;
    }
    getNodeAtPosition() {
      return 'under the pointer';
    }
    resize() {
      this.width = box.width;
      this.height = box.height;
      return this;
    }
    framedGraphToViewport(p: { x: number; y: number }, { cameraState: c }: { cameraState: CameraPlace }) {
      return { x: 400 + ((p.x - c.x) * 600) / c.ratio, y: 300 - ((p.y - c.y) * 600) / c.ratio };
    }
    kill() {}
  }
  return { default: FakeSigma };
});

const { makeRenderer, PreparedLayers } = await import('./mapRenderer');

const STILL_MS = 200;
type Camera = { moveTo(place: Partial<CameraPlace>): void };

function renderer() {
  const host = document.createElement('div');
  const r = makeRenderer({} as never, host, {}, new PreparedLayers(host, box.width, box.height, 1));
  r.moveWithCamera(STILL_MS);
  // Sigma's render and picking read, private in its declarations.
  const internals = r as unknown as { camera: Camera; elements: Record<string, HTMLElement>; render(): void; getNodeAtPosition(p: { x: number; y: number }): string | null };
  return {
    r,
    camera: internals.camera,
    draw: () => internals.render(),
    shift: () => internals.elements.nodes!.style.transform,
    picked: () => internals.getNodeAtPosition({ x: 10, y: 10 }),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal('cancelAnimationFrame', () => {});
  frames.length = 0;
  box.width = 800;
  box.height = 600;
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the note map renderer while its camera moves', () => {
  it('finds no note under the pointer until the moved picture is drawn again, frames held or not', () => {
    for (const held of [false, true]) {
      const { r, camera, draw, shift, picked } = renderer();
      draw();
      expect(picked()).toBe('under the pointer');
      camera.moveTo({ x: 0.6 });
      draw();
      expect(shift()).toMatch(/^matrix/);
      expect(picked()).toBeNull();
      if (held) r.holdFrames(true);
      // Still: the camera no longer moves, but the picking texture is the one drawn before the move.
      vi.advanceTimersByTime(STILL_MS);
      expect(r.cameraMoving()).toBe(false);
      expect(picked()).toBeNull();
      draw();
      expect(picked()).toBe(held ? null : 'under the pointer');
      if (held) {
        r.holdFrames(false);
        draw();
        expect(shift()).toBe('');
        expect(picked()).toBe('under the pointer');
      }
    }
  });

  it.each([
    ['a new size', { width: 1000, height: 700 }, false],
    ['the same size', { width: 800, height: 600 }, true],
  ])('after a resize to %s, a moving camera moves the picture only if it is still there', (_name, size, moved) => {
    const { r, camera, draw, shift } = renderer();
    draw();
    const drawn = frames.length;
    Object.assign(box, size);
    r.resize();
    camera.moveTo({ ratio: 0.8 });
    draw();
    if (moved) {
      expect(shift()).toMatch(/^matrix/);
      expect(frames).toHaveLength(drawn);
    } else {
      expect(shift()).toBe('');
      expect(frames.slice(drawn)).toEqual([{ linksLeftOut: true }]);
    }
  });

  it('draws nothing while frames are held and there is no picture to move, and everything once the hold ends', () => {
    const { r, camera, draw } = renderer();
    r.holdFrames(true);
    camera.moveTo({ x: 0.7 });
    draw();
    camera.moveTo({ x: 0.8 });
    draw();
    expect(frames).toEqual([]);
    vi.advanceTimersByTime(STILL_MS);
    r.holdFrames(false);
    draw();
    expect(frames).toEqual([{ linksLeftOut: false }]);
  });
});
