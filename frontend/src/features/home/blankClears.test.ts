import { describe, expect, it } from 'vitest';
import { skipBlankClears } from './blankClears';

// A stand-in WebGL context that records what reaches it.
function fakeGl() {
  const calls: string[] = [];
  const gl = {
    bindFramebuffer: (_t: number, fb: unknown) => void calls.push(fb ? 'bind buffer' : 'bind canvas'),
    clear: () => void calls.push('clear'),
    drawArrays: () => void calls.push('draw'),
    drawArraysInstanced: () => void calls.push('draw'),
  };
  skipBlankClears(gl as unknown as WebGLRenderingContext);
  return { gl, calls };
}

// A stand-in 2-D context of a 100 × 50 canvas drawn at a pixel ratio of 2.
function fake2d() {
  const calls: string[] = [];
  const ctx = {
    canvas: { width: 200, height: 100 },
    getTransform: () => ({ a: 2, d: 2 }),
    clearRect: (x: number, y: number, w: number, h: number) => void calls.push(`clear ${x},${y},${w},${h}`),
    fillText: () => void calls.push('text'),
    fill: () => void calls.push('fill'),
  };
  skipBlankClears(ctx as unknown as CanvasRenderingContext2D);
  return { ctx, calls };
}

describe('clears of a blank WebGL layer', () => {
  type Step = 'clear' | 'draw' | 'to buffer' | 'to canvas';
  it.each<[string, Step[], string[]]>([
    ['the first clear is made, a second in a row is not', ['clear', 'clear'], ['clear']],
    ['a clear after a draw on the canvas is made', ['clear', 'draw', 'clear', 'clear'], ['clear', 'draw', 'clear']],
    [
      'a draw into a frame buffer (picking) leaves the canvas blank',
      ['clear', 'to buffer', 'draw', 'to canvas', 'clear'],
      ['clear', 'bind buffer', 'draw', 'bind canvas'],
    ],
    ['a frame buffer is always cleared', ['to canvas', 'clear', 'to buffer', 'clear', 'clear'], ['bind canvas', 'clear', 'bind buffer', 'clear', 'clear']],
  ])('%s', (_name, steps, reached) => {
    const { gl, calls } = fakeGl();
    for (const step of steps) {
      if (step === 'clear') gl.clear();
      else if (step === 'draw') gl.drawArrays();
      else gl.bindFramebuffer(0, step === 'to buffer' ? {} : null);
    }
    expect(calls).toEqual(reached);
  });
});

describe('clears of a blank 2-D layer', () => {
  it('leaves out a whole clear of a layer cleared whole and not drawn on since', () => {
    const { ctx, calls } = fake2d();
    ctx.clearRect(0, 0, 100, 50);
    ctx.clearRect(0, 0, 100, 50);
    ctx.fillText();
    ctx.clearRect(0, 0, 100, 50);
    expect(calls).toEqual(['clear 0,0,100,50', 'text', 'clear 0,0,100,50']);
  });

  it('keeps every clear after a part of the layer was cleared, what is left may hold a drawing', () => {
    const { ctx, calls } = fake2d();
    ctx.fill();
    ctx.clearRect(0, 0, 40, 50);
    ctx.clearRect(0, 0, 40, 50);
    expect(calls).toEqual(['fill', 'clear 0,0,40,50', 'clear 0,0,40,50']);
  });
});
