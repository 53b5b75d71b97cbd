/** The heights a mesher reads: one value per grid point, row by row. */
export type Heights = Float32Array | Int16Array | Uint16Array | Uint8Array | Float64Array | Int32Array;

export interface MeshOptions {
  /** Largest distance of a grid point's height from the mesh, in height units (default 10). */
  tolerance?: number;
  /** At most this many vertices (at least 4); the tolerance may then not be met. */
  maxPoints?: number;
  /** Heights equal to this have no value (as have NaN and infinities). */
  nodata?: number;
  /** Threads to refine on: 1 with optiland; 1 to 8 with optiland/threads (above 1: refined in tiles). */
  threads?: number;
  /** Cells a side of the tiles refined at once with more than one thread (at least 16; default 256). */
  tileSize?: number;
}

export interface Mesh {
  /** x (column), y (row) and height per vertex: grid points, row by row. */
  vertices: Float32Array;
  /** Three vertex indices per triangle, counter-clockwise in (x, y). */
  triangles: Uint32Array;
  /** Vertices. */
  points: number;
  /** The largest distance of a grid point with a height from the mesh. */
  largestError: number;
  /** Whether largestError is within the tolerance. */
  toleranceMet: boolean;
  tolerance: number;
  /** The grid's size. */
  width: number;
  height: number;
}

/** A tile's square in degrees (EPSG:4326); row 0 of the grid is its north edge. */
export interface Bounds {
  west: number;
  south: number;
  east: number;
  north: number;
}

export interface GlbOptions {
  /** Grid point (x, y) to map: [t0 + x t1 + y t2, t3 + x t4 + y t5]; none: grid coordinates. */
  transform?: ArrayLike<number>;
  /** Subtracted from the map x and y (the node's translation adds it back). */
  origin?: [number, number];
  /** Heights multiplied by this (default 1). */
  zScale?: number;
  /** Smooth vertex normals (default false). */
  normals?: boolean;
}

export interface Mesher {
  /** Meshes a width x height grid; throws OptilandError on bad input or too big a grid. */
  mesh(heights: Heights, width: number, height: number, options?: MeshOptions): Mesh;
  /** One quantized-mesh-1.0 tile of the mesh over `bounds`, uncompressed (gzip it to serve it as tiles are). */
  toQuantizedMesh(mesh: Mesh, bounds: Bounds, options?: { normals?: boolean }): Uint8Array;
  /** A binary glTF 2.0 file of the mesh (y up), uncompressed. */
  toGlb(mesh: Mesh, options?: GlbOptions): Uint8Array;
  /** The most threads a mesh may take (1 without optiland/threads). */
  readonly threads: number;
  /** The WebAssembly memory's size and the bytes its allocator holds now. */
  memory(): { memoryBytes: number; heapBytes: number };
}

/** Loads the WebAssembly module (inlined in the package) and resolves to a mesher. */
export function createMesher(): Promise<Mesher>;

export type ErrorCode = 'InvalidInput' | 'OutOfMemory' | 'Cancelled' | 'Failed';

/** What the calls throw: `code` says which kind of failure, the message what is wrong. */
export class OptilandError extends Error {
  constructor(message: string, code: ErrorCode);
  code: ErrorCode;
}

export type Encoding = 'terrain-rgb' | 'terrarium';

/** Heights of Terrain-RGB RGBA pixels: -10000 + (R 65536 + G 256 + B) / 10; NaN where alpha is 0. */
export function decodeTerrainRGB(rgba: Uint8Array | Uint8ClampedArray, width: number, height: number): Float32Array;
/** Heights of Terrarium RGBA pixels: R 256 + G + B / 256 - 32768; NaN where alpha is 0. */
export function decodeTerrarium(rgba: Uint8Array | Uint8ClampedArray, width: number, height: number): Float32Array;
export function decodePixels(rgba: Uint8Array | Uint8ClampedArray, width: number, height: number,
  encoding?: Encoding): Float32Array;
/** Browser: the heights of a loaded image through a canvas. */
export function decodeImage(image: CanvasImageSource, encoding?: Encoding):
  { heights: Float32Array; width: number; height: number };
