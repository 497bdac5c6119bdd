// Clears left out where a layer holds nothing (see skipBlankClears), for the note map's renderer.

/**
 * Leaves out the clears of a layer that holds nothing: sigma clears every layer at every frame,
 * and on a software renderer each cleared canvas is read back and handed over with the frame
 * (several milliseconds each, and a wait for the GPU process for a WebGL one) even when it was
 * blank before and stays blank, as the links' layer is while a large map settles and the hover
 * layers are until a note is hovered. A layer is blank from a clear of it until something is drawn
 * on it (a WebGL draw into the canvas itself, not into a frame buffer of its own); what the
 * compositor shows of a layer nothing touched in a frame is its last picture, blank too.
 */
export function skipBlankClears(context: WebGLRenderingContext | CanvasRenderingContext2D): void {
  let blank = false;
  const wrap = <K extends string>(target: Record<K, unknown>, names: readonly K[], before: () => void) => {
    for (const name of names) {
      const own = target[name] as (...args: unknown[]) => unknown;
      if (typeof own !== 'function') continue;
      target[name] = (...args: unknown[]) => {
        before();
        return own.apply(context, args);
      };
    }
  };
  const c = context as unknown as Record<string, unknown>;
  if ('drawArrays' in context) {
    const gl = context;
    let onCanvas = true;
    const bind = gl.bindFramebuffer.bind(gl);
    gl.bindFramebuffer = (target: GLenum, framebuffer: WebGLFramebuffer | null) => {
      onCanvas = framebuffer === null;
      bind(target, framebuffer);
    };
    const clear = gl.clear.bind(gl);
    gl.clear = (mask: GLbitfield) => {
      if (!onCanvas) return clear(mask);
      if (blank) return;
      blank = true;
      clear(mask);
    };
    wrap(c, ['drawArrays', 'drawElements', 'drawArraysInstanced', 'drawElementsInstanced', 'drawRangeElements'], () => {
      if (onCanvas) blank = false;
    });
    return;
  }
  const ctx = context;
  const clearRect = ctx.clearRect.bind(ctx);
  ctx.clearRect = (x: number, y: number, w: number, h: number) => {
    if (blank) return;
    // Sigma clears its 2-D layers whole; a part cleared leaves the rest as it was.
    const t = ctx.getTransform();
    if (x <= 0 && y <= 0 && w * t.a >= ctx.canvas.width && h * t.d >= ctx.canvas.height) blank = true;
    clearRect(x, y, w, h);
  };
  wrap(c, ['fill', 'stroke', 'fillText', 'strokeText', 'fillRect', 'strokeRect', 'drawImage', 'putImageData'], () => {
    blank = false;
  });
}
