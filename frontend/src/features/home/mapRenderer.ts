// Makes sigma's renderer for the note map without one long task. Sigma's constructor makes three
// WebGL contexts and four 2-D canvases, sizes each (allocating its drawing buffer) and compiles and
// links every program it is given, synchronously: on a software renderer that is one task of
// 150-350 ms. Here each context, each size and each program is made in a task of its own
// beforehand, and the renderer takes them as they are instead of making its own: its own
// constructor is then left with what it does on a ready canvas.
//
// Sigma has no hook for this; the renderer below overrides the three methods its constructor and
// its settings updates make layers and programs through (sigma 3.0.3, pinned in package.json).
import type Graph from 'graphology';
import type { Attributes } from 'graphology-types';
import Sigma from 'sigma';
import type { Settings } from 'sigma/settings';
import { yieldToPage } from '../../state/frame/timings';
import { pictureMove, type CameraPlace } from './pictureMove';
import { skipBlankClears } from './blankClears';

/** What a sigma program class is made with: its context, the picking frame buffer, the renderer. */
export type ProgramClass = new (gl: WebGLRenderingContext, pickingBuffer: WebGLFramebuffer | null, renderer: Sigma) => { kill(): void };

/** Sigma's layers in the order it stacks them, and which of them are WebGL (with or without picking). */
const LAYERS = [
  { id: 'edges', webgl: true, picking: false },
  { id: 'edgeLabels', webgl: false },
  { id: 'nodes', webgl: true, picking: true },
  { id: 'labels', webgl: false },
  { id: 'hovers', webgl: false },
  { id: 'hoverNodes', webgl: true, picking: false },
  { id: 'mouse', webgl: false, style: { touchAction: 'none', userSelect: 'none' } },
] as const;
type LayerId = (typeof LAYERS)[number]['id'];
type WebGLLayerId = Extract<(typeof LAYERS)[number], { webgl: true }>['id'];

/** The programs to build ahead, by the layer they draw on. */
export type ProgramPlan = { layer: WebGLLayerId; program: ProgramClass }[];

interface ReadyLayer {
  canvas: HTMLCanvasElement;
  gl?: WebGLRenderingContext;
  frameBuffer?: WebGLFramebuffer;
}

/** The class each program handed to a renderer was made from. */
const classOf = new WeakMap<object, ProgramClass>();

/** Contexts, canvases and programs made ahead for one renderer, handed over as it asks. */
export class PreparedLayers {
  readonly layers = new Map<LayerId, ReadyLayer>();
  /** Programs built and not in use, by layer and class. */
  private readonly programs = new Map<string, Map<ProgramClass, { kill(): void }[]>>();
  private killed = false;

  constructor(readonly host: HTMLElement, readonly width: number, readonly height: number, readonly pixelRatio: number) {}

  /**
   * Makes one layer's canvas at the renderer's size, with its context (WebGL or 2-D), cleared and
   * in the page: the first frame that shows a new canvas sets up its buffers in the GPU process,
   * which on a software renderer is a long frame when all seven come at once.
   */
  makeLayer(index: number): void {
    const spec = LAYERS[index]!;
    const canvas = document.createElement('canvas');
    // As sigma makes its layers, so that its own sizing finds nothing to change.
    canvas.setAttribute('class', `sigma-${spec.id}`);
    canvas.style.position = 'absolute';
    if ('style' in spec) Object.assign(canvas.style, spec.style);
    canvas.style.width = `${this.width}px`;
    canvas.style.height = `${this.height}px`;
    canvas.setAttribute('width', `${this.width * this.pixelRatio}px`);
    canvas.setAttribute('height', `${this.height * this.pixelRatio}px`);
    const ready: ReadyLayer = { canvas };
    if (spec.webgl) {
      const options = { preserveDrawingBuffer: false, antialias: false };
      const gl = (canvas.getContext('webgl2', options) ?? canvas.getContext('webgl', options)) as WebGLRenderingContext | null;
      if (!gl) throw new Error('The note map needs WebGL, which this window does not offer.');
      gl.viewport(0, 0, this.width * this.pixelRatio, this.height * this.pixelRatio);
      gl.clearColor(0, 0, 0, 0);
      gl.clear(gl.COLOR_BUFFER_BIT);
      ready.gl = gl;
      if (spec.picking) ready.frameBuffer = gl.createFramebuffer() ?? undefined;
    } else {
      canvas.getContext('2d', { preserveDrawingBuffer: false, antialias: false } as CanvasRenderingContext2DSettings)?.clearRect(0, 0, 1, 1);
    }
    // In sigma's stacking order, whichever layers were made before.
    const above = LAYERS.slice(index + 1).map((l) => this.layers.get(l.id)?.canvas).find((c) => c);
    this.host.insertBefore(canvas, above ?? null);
    this.layers.set(spec.id, ready);
  }

  /** Builds one program on its layer (compiled and linked now), kept until the renderer asks for it. */
  buildProgram(layer: WebGLLayerId, program: ProgramClass): void {
    const ready = this.layers.get(layer);
    if (!ready?.gl) return;
    this.keep(layer, program, new program(ready.gl, ready.frameBuffer ?? null, null as unknown as Sigma));
  }

  keep(layer: string, program: ProgramClass, instance: { kill(): void }): void {
    if (this.killed) return instance.kill();
    classOf.set(instance, program);
    const byClass = this.programs.get(layer) ?? new Map<ProgramClass, { kill(): void }[]>();
    this.programs.set(layer, byClass);
    byClass.set(program, [...(byClass.get(program) ?? []), instance]);
  }

  take(layer: string, program: ProgramClass): { kill(): void } | undefined {
    return this.programs.get(layer)?.get(program)?.pop();
  }

  kill(): void {
    this.killed = true;
    for (const byClass of this.programs.values()) for (const list of byClass.values()) for (const p of list) p.kill();
    this.programs.clear();
  }

}

/** The work of making a renderer's layers: one step for each WebGL layer, one for the 2-D ones. */
export function layerSteps(prepared: PreparedLayers): (() => void)[] {
  const indices = LAYERS.map((_, i) => i);
  const flat = indices.filter((i) => !LAYERS[i]!.webgl);
  return [...indices.filter((i) => LAYERS[i]!.webgl).map((i) => () => prepared.makeLayer(i)), () => flat.forEach((i) => prepared.makeLayer(i))];
}

/** Building the programs of `plan` on layers already made, one step a program. */
export function programSteps(prepared: PreparedLayers, plan: ProgramPlan): (() => void)[] {
  return plan.map(({ layer, program }) => () => prepared.buildProgram(layer, program));
}

/** Runs each step in a task of its own, none once `stopped` answers true; resolves after the last. */
export async function inTasks(steps: readonly (() => void)[], stopped: () => boolean = () => false, next: () => Promise<void> = yieldToPage): Promise<void> {
  for (const step of steps) {
    if (stopped()) return;
    step();
    await next();
  }
}

// The parts of sigma's renderer the overrides read and write (private in its declarations).
interface SigmaInternals {
  settings: { hideEdgesOnMove: boolean; hideLabelsOnMove: boolean };
  mouseCaptor: { isMoving: boolean };
  camera: { on(event: 'updated', listener: () => void): void; isAnimated(): boolean; getState(): CameraPlace };
  renderFrame: number | null;
  container: HTMLElement;
  elements: Record<string, HTMLElement>;
  canvasContexts: Record<string, CanvasRenderingContext2D>;
  webGLContexts: Record<string, WebGLRenderingContext>;
  frameBuffers: Record<string, WebGLFramebuffer>;
  pickingLayers: Set<string>;
  nodePrograms: Record<string, { kill(): void; pickProgram?: unknown }>;
  nodeHoverPrograms: Record<string, { kill(): void }>;
  edgePrograms: Record<string, { kill(): void }>;
  needToProcess: boolean;
  width: number;
  height: number;
  pixelRatio: number;
}
type BaseMethods = {
  render(): unknown;
  getNodeAtPosition(position: { x: number; y: number }): string | null;
  resize(force?: boolean): unknown;
  kill(): void;
  scheduleRender(): unknown;
  framedGraphToViewport(point: { x: number; y: number }, override: { cameraState: CameraPlace }): { x: number; y: number };
  createWebGLContext(id: string, options?: { picking?: boolean; canvas?: HTMLCanvasElement }): WebGLRenderingContext;
  createCanvasContext(id: string, options?: { style?: Partial<CSSStyleDeclaration> }): unknown;
  registerNodeProgram(key: string, program: ProgramClass, hover?: ProgramClass): unknown;
  registerEdgeProgram(key: string, program: ProgramClass): unknown;
};

// The layers and programs of the renderer being made (its constructor runs before any field of a
// subclass is set); each renderer keeps its own afterwards.
let handing: PreparedLayers | null = null;
const preparedOf = new WeakMap<object, PreparedLayers>();
// The contexts whose blank clears are left out (a context is made once but can be handed over twice).
const skipping = new WeakSet<object>();
function skipBlankClearsOnce(context: WebGLRenderingContext | CanvasRenderingContext2D): void {
  if (skipping.has(context)) return;
  skipping.add(context);
  skipBlankClears(context);
}

const Base = Sigma as unknown as new (...args: unknown[]) => SigmaInternals & BaseMethods;

class PreparedSigma extends Base {
  // Set by `moveWithCamera` (after the constructor, which draws before any field is set).
  private stillAfterMs = 0;
  private stillTimer: ReturnType<typeof setTimeout> | null = null;
  private killed = false;
  // The camera the picture on screen was drawn with (set by every full frame once `moveWithCamera`
  // is on, forgotten when a frame of the notes alone or a new size replaces that picture); and
  // whether the layers are moved with a CSS transform now.
  private drawnWith: CameraPlace | null = null;
  private shifted = false;
  // Set by `holdFrames`.
  private held = false;

  /**
   * While held no frame is drawn (a moving camera still moves the picture): the graph can change
   * over several tasks and be drawn once, in the frame after the hold ends.
   */
  holdFrames(on: boolean): void {
    this.held = on;
    if (!on) this.scheduleRender();
  }

  /** Whether the picture on screen is the whole map as it is now: nothing held, due or being drawn. */
  pictureDone(): boolean {
    return !this.held && !this.renderFrame && !this.needToProcess && !this.moving();
  }

  /**
   * While the camera moves, and until it has been still for `quietMs`, the picture drawn last is
   * moved and scaled with the camera (a CSS transform of the layers: no frame of the notes and
   * links, though sigma's hover layers still draw what it highlights); then one frame draws
   * everything where it now is. Sigma's own rule draws everything between two steps of a drag or
   * two turns of the wheel, reads the pixel under the pointer on every move and re-indexes every
   * link when a drag ends; on a software renderer even a frame of the notes alone is too slow to
   * follow a drag at several thousand notes.
   */
  moveWithCamera(quietMs: number, onStill: () => void = () => {}): void {
    this.stillAfterMs = quietMs;
    this.camera.on('updated', () => {
      // A camera animation outlives the renderer when the map closes during a zoom.
      if (this.killed) return;
      if (this.stillTimer) clearTimeout(this.stillTimer);
      this.stillTimer = setTimeout(() => {
        this.stillTimer = null;
        this.scheduleRender();
        onStill();
      }, quietMs);
    });
  }

  /** Whether the camera is moving, as `moveWithCamera` tells it (never without it). */
  cameraMoving(): boolean {
    return this.moving();
  }

  // Moving from the camera's first change until it has been still for the quiet time (a frame
  // that takes longer than that does not end a move).
  private moving(): boolean {
    return this.stillAfterMs > 0 && (this.stillTimer !== null || this.camera.isAnimated());
  }

  // The drawn layers, the pointer's layer (which takes the events, in place) left out.
  private setShift(transform: string | null): void {
    if (!transform && !this.shifted) return;
    for (const [id, el] of Object.entries(this.elements)) {
      if (id === 'mouse') continue;
      el.style.transformOrigin = transform ? '0 0' : '';
      el.style.transform = transform ?? '';
    }
    this.shifted = transform !== null;
  }

  private toViewport = (point: { x: number; y: number }, cameraState: CameraPlace) => this.framedGraphToViewport(point, { cameraState });

  // What a render does first, so that the next one can be scheduled; the graph's changes (a
  // layout step) wait for the frame drawn once the camera is still or the hold ends.
  private skipFrame(): this {
    if (this.renderFrame) cancelAnimationFrame(this.renderFrame);
    this.renderFrame = null;
    return this;
  }

  override render(): unknown {
    if (!this.moving()) {
      if (this.held) return this.skipFrame();
      this.setShift(null);
      const drawn = super.render();
      if (this.stillAfterMs > 0) this.drawnWith = { ...this.camera.getState() };
      return drawn;
    }
    const move = this.drawnWith && pictureMove(this.drawnWith, this.camera.getState(), this.toViewport);
    if (move) {
      this.setShift(move);
      return this.skipFrame();
    }
    // No picture to move: held, nothing is drawn; otherwise a frame of the notes alone.
    if (this.held) return this.skipFrame();
    return this.renderNotesAlone();
  }

  // A frame of the notes alone: no links, no names, and no picking pass (what the pointer is
  // over), which nothing reads until the camera is still: see getNodeAtPosition.
  private renderNotesAlone(): unknown {
    this.setShift(null);
    const { settings, mouseCaptor } = this;
    const was = { edges: settings.hideEdgesOnMove, labels: settings.hideLabelsOnMove, moving: mouseCaptor.isMoving };
    const picks = Object.values(this.nodePrograms).map((p) => [p, p.pickProgram] as const);
    settings.hideEdgesOnMove = settings.hideLabelsOnMove = mouseCaptor.isMoving = true;
    for (const [p] of picks) p.pickProgram = null;
    try {
      return super.render();
    } finally {
      settings.hideEdgesOnMove = was.edges;
      settings.hideLabelsOnMove = was.labels;
      mouseCaptor.isMoving = was.moving;
      for (const [p, pick] of picks) p.pickProgram = pick;
      this.drawnWith = null;
    }
  }

  // Sigma reads the pixel under the pointer on every pointer move, a drag of the camera included;
  // on a software renderer that read waits for every draw queued before it. While the camera
  // moves nothing is hovered; nor while the picture is shifted (the camera still, its frame not
  // drawn yet, or frames held), since the picking texture was drawn with the camera of before.
  override getNodeAtPosition(position: { x: number; y: number }): string | null {
    return this.moving() || this.shifted ? null : super.getNodeAtPosition(position);
  }

  // A new size wipes every layer: the picture drawn last is gone, so a moving camera must draw
  // frames instead of moving it.
  override resize(force?: boolean): unknown {
    const was = { width: this.width, height: this.height, pixelRatio: this.pixelRatio };
    const resized = super.resize(force);
    if (force || was.width !== this.width || was.height !== this.height || was.pixelRatio !== this.pixelRatio) {
      this.drawnWith = null;
      this.setShift(null);
    }
    return resized;
  }

  override kill(): void {
    this.killed = true;
    if (this.stillTimer) clearTimeout(this.stillTimer);
    this.stillTimer = null;
    super.kill();
  }
  private prepared(): PreparedLayers | undefined {
    let p = preparedOf.get(this);
    if (!p && handing) preparedOf.set(this, (p = handing));
    return p;
  }

  // Programs replaced by a settings update are kept for the next switch instead of being killed.
  private retire(layer: string, instance: { kill(): void } | undefined): void {
    if (!instance) return;
    const p = this.prepared();
    const program = classOf.get(instance);
    if (p && program) p.keep(layer, program, instance);
    else instance.kill();
  }

  private adopt(layer: string, program: ProgramClass): { kill(): void } {
    const made = this.prepared()?.take(layer, program);
    if (made) {
      (made as { renderer?: unknown }).renderer = this;
      return made;
    }
    const instance = new program(this.webGLContexts[layer]!, layer === 'nodes' ? this.frameBuffers[layer]! : null, this as unknown as Sigma);
    classOf.set(instance, program);
    return instance;
  }

  override createWebGLContext(id: string, options: { picking?: boolean } = {}): WebGLRenderingContext {
    const gl = this.madeWebGLContext(id, options);
    skipBlankClearsOnce(gl);
    return gl;
  }

  private madeWebGLContext(id: string, options: { picking?: boolean }): WebGLRenderingContext {
    const ready = this.prepared()?.layers.get(id as LayerId);
    if (!ready?.gl) return super.createWebGLContext(id, options);
    this.elements[id] = ready.canvas;
    // Sigma takes the context the canvas already has, and its blending; the picking layer keeps
    // the frame buffer its programs were built with.
    const gl = super.createWebGLContext(id, { ...options, canvas: ready.canvas });
    if (options.picking && ready.frameBuffer) {
      gl.deleteFramebuffer(this.frameBuffers[id]!);
      this.frameBuffers[id] = ready.frameBuffer;
    }
    return gl;
  }

  override createCanvasContext(id: string, options: { style?: Partial<CSSStyleDeclaration> } = {}): unknown {
    const ready = this.prepared()?.layers.get(id as LayerId);
    if (!ready || ready.gl) super.createCanvasContext(id, options);
    else {
      this.elements[id] = ready.canvas;
      this.canvasContexts[id] = ready.canvas.getContext('2d')!;
    }
    // The pointer's layer is never drawn on.
    const context = this.canvasContexts[id];
    if (id !== 'mouse' && context) skipBlankClearsOnce(context);
    return this;
  }

  override registerNodeProgram(key: string, program: ProgramClass, hover?: ProgramClass): unknown {
    this.retire('nodes', this.nodePrograms[key]);
    this.retire('hoverNodes', this.nodeHoverPrograms[key]);
    this.nodePrograms[key] = this.adopt('nodes', program);
    this.nodeHoverPrograms[key] = this.adopt('hoverNodes', hover ?? program);
    return this;
  }

  override registerEdgeProgram(key: string, program: ProgramClass): unknown {
    this.retire('edges', this.edgePrograms[key]);
    this.edgePrograms[key] = this.adopt('edges', program);
    return this;
  }
}

type RendererExtras = 'moveWithCamera' | 'cameraMoving' | 'holdFrames' | 'pictureDone';

/**
 * Sigma's renderer over `graph` in `host`, made with what `prepared` holds (its layers and any
 * programs built ahead); programs it is switched away from are kept there for a later switch.
 */
export function makeRenderer<N extends Attributes, E extends Attributes>(
  graph: Graph<N, E>,
  host: HTMLElement,
  settings: Partial<Settings<N, E>>,
  prepared: PreparedLayers,
): Sigma<N, E> & Pick<PreparedSigma, RendererExtras> {
  handing = prepared;
  try {
    return new PreparedSigma(graph, host, settings) as unknown as Sigma<N, E> & Pick<PreparedSigma, RendererExtras>;
  } finally {
    handing = null;
  }
}

/** The size and pixel ratio sigma will give its layers in `host`. */
export function layersFor(host: HTMLElement): PreparedLayers {
  return new PreparedLayers(host, host.offsetWidth, host.offsetHeight, window.devicePixelRatio || 1);
}
