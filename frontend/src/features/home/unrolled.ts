// Sigma's instanced programs (its discs and its anti-aliased links) drawn without instancing: each
// item's data written once per vertex, with the per-vertex constants beside it, and one plain
// draw of all the vertices. A software renderer sets up every instance of an instanced draw on
// its own, which made a frame of 10,000 discs or 60,000 links take over a second; the same
// triangles in one plain draw take a small part of that. The shaders, the vertices they compute
// and the order the items are drawn in are the program's own, so the pixels are too.
//
// Relies on sigma 3.0.3's program definitions (pinned in package.json): ATTRIBUTES per item,
// CONSTANT_ATTRIBUTES and CONSTANT_DATA per vertex, processVisibleItem writing one item's
// attributes from the index it is given as its second argument.

interface Attribute {
  name: string;
  size: number;
  type: number;
  normalized?: boolean;
}
interface Definition {
  VERTICES: number;
  ATTRIBUTES: Attribute[];
  CONSTANT_ATTRIBUTES?: Attribute[];
  CONSTANT_DATA?: number[][];
  [key: string]: unknown;
}
interface ProgramLike {
  array: Float32Array;
  getDefinition(): Definition;
  processVisibleItem(...args: unknown[]): void;
}
type ProgramConstructor = abstract new (...args: never[]) => ProgramLike;

// As sigma counts the floats an attribute takes (four normalised bytes are packed in one).
const itemsOf = (attrs: readonly Attribute[]) => attrs.reduce((n, a) => n + (a.normalized ? 1 : a.size), 0);

/** `Program` drawn with one plain draw call instead of an instanced one. */
export function unrolled<P extends ProgramConstructor>(Program: P): P {
  // The item's layout, read from the program's own definition the first time an item is written.
  let layout: { vertices: number; own: number; perVertex: number; constants: number[][] } | null = null;
  abstract class Unrolled extends (Program as unknown as new (...args: unknown[]) => ProgramLike) {
    override getDefinition(): Definition {
      const def = super.getDefinition();
      const constants = def.CONSTANT_ATTRIBUTES ?? [];
      const { CONSTANT_ATTRIBUTES: _attrs, CONSTANT_DATA: _data, ...plain } = def;
      return { ...plain, ATTRIBUTES: [...def.ATTRIBUTES, ...constants] };
    }

    override processVisibleItem(...args: unknown[]): void {
      if (!layout) {
        const def = super.getDefinition();
        const own = itemsOf(def.ATTRIBUTES);
        layout = { vertices: def.VERTICES, own, perVertex: own + itemsOf(def.CONSTANT_ATTRIBUTES ?? []), constants: def.CONSTANT_DATA ?? [] };
      }
      const { vertices, own, perVertex, constants } = layout;
      const start = args[1] as number;
      // The program writes the item's own attributes where the first vertex's go...
      super.processVisibleItem(...args);
      const array = this.array;
      for (let v = 0; v < vertices; v++) {
        const at = start + v * perVertex;
        // ...copied to every other vertex, each followed by its constants.
        if (v > 0) array.copyWithin(at, start, start + own);
        const c = constants[v] ?? [];
        for (let k = 0; k < c.length; k++) array[at + own + k] = c[k]!;
      }
    }
  }
  return Unrolled as unknown as P;
}
