// The mesher's calls over a loaded module (single-threaded, index.js, or
// threaded, threads.js). Every call copies its input into the module's
// memory, runs, copies the result out into JavaScript typed arrays and
// frees all it took before returning, whether it succeeded or threw:
// nothing is left for the caller to free, and results are ordinary arrays
// the garbage collector takes care of.
const SAMPLE_TYPES = new Map([
  [Float32Array, 0],
  [Int16Array, 1],
  [Uint16Array, 2],
  [Uint8Array, 3],
  [Float64Array, 4],
  [Int32Array, 5],
]);
const CODES = ['ok', 'InvalidInput', 'OutOfMemory', 'Cancelled', 'Failed'];

/** An error of the mesher: `code` is InvalidInput, OutOfMemory or Failed. */
export class OptilandError extends Error {
  constructor(message, code) {
    super(message);
    this.name = 'OptilandError';
    this.code = code;
  }
}

export function invalid(message) {
  return new OptilandError(message, 'InvalidInput');
}

export function isGridSize(n) {
  return Number.isInteger(n) && n >= 2;
}

/**
 * The calls over a loaded module; `threads` the most threads a mesh may
 * take (1: the module has none).
 */
export class Mesher {
  #core;
  #threads;

  constructor(core, threads = 1) {
    this.#core = core;
    this.#threads = threads;
  }

  // Copies `bytes` (a view) into a fresh block of the module's memory;
  // refuses before asking when the memory cannot hold them.
  #copyIn(view, what) {
    const core = this.#core;
    const bytes = view.byteLength;
    if (bytes > core._olw_heap_max() - core._olw_heap_in_use()) {
      throw new OptilandError(
        `${what} of ${bytes} bytes do not fit in the WebAssembly memory (${core._olw_heap_max() / 2 ** 20} MiB at most)`,
        'OutOfMemory');
    }
    const ptr = core._malloc(Math.max(bytes, 1));
    if (ptr === 0) throw new OptilandError(`no room in the WebAssembly memory for ${what} of ${bytes} bytes`, 'OutOfMemory');
    core.HEAPU8.set(new Uint8Array(view.buffer, view.byteOffset, bytes), ptr);
    return ptr;
  }

  // Runs `call` (which returns a result of the module), hands the result
  // to `read`, frees it and the blocks in `blocks` whatever happens.
  #run(blocks, call, read) {
    const core = this.#core;
    let result = 0;
    try {
      result = call();
      if (result === 0) throw new OptilandError('no room in the WebAssembly memory for a result', 'OutOfMemory');
      const status = core._olw_status(result);
      if (status !== 0) throw new OptilandError(core.UTF8ToString(core._olw_message(result)), CODES[status] ?? 'Failed');
      return read(result);
    } finally {
      if (result !== 0) core._olw_free(result);
      for (const ptr of blocks) core._free(ptr);
    }
  }

  #bytesOf(result) {
    const core = this.#core;
    const ptr = core._olw_bytes(result), n = core._olw_byte_count(result);
    return core.HEAPU8.slice(ptr, ptr + n);
  }

  mesh(heights, width, height, options = {}) {
    const type = heights == null ? undefined : SAMPLE_TYPES.get(heights.constructor);
    if (type === undefined) {
      throw invalid('heights must be a Float32Array, Int16Array, Uint16Array, Uint8Array, Float64Array or Int32Array');
    }
    if (!isGridSize(width) || !isGridSize(height)) {
      throw invalid(`the grid is ${width} x ${height}: a mesh needs whole numbers of at least 2 x 2 points`);
    }
    if (heights.length !== width * height) {
      throw invalid(`heights has ${heights.length} values; a ${width} x ${height} grid has ${width * height}`);
    }
    const { tolerance = 10, maxPoints, nodata, threads = this.#threads, tileSize = 256 } = options;
    if (typeof tolerance !== 'number' || !Number.isFinite(tolerance) || tolerance < 0) {
      throw invalid(`the tolerance ${tolerance} is not a number of height units (0 or more)`);
    }
    if (maxPoints !== undefined && !(Number.isInteger(maxPoints) && maxPoints >= 4)) {
      throw invalid(`maxPoints ${maxPoints} is not a whole number of at least 4 (the grid's corners)`);
    }
    if (nodata !== undefined && typeof nodata !== 'number') throw invalid(`nodata ${nodata} is not a number`);
    if (!(Number.isInteger(threads) && threads >= 1 && threads <= this.#threads)) {
      throw invalid(`threads ${threads} is not a whole number from 1 to ${this.#threads}` +
        (this.#threads === 1 ? ' (this module has no threads: optiland/threads has)' : ''));
    }
    if (!(Number.isInteger(tileSize) && tileSize >= 16)) throw invalid(`tileSize ${tileSize} is not a whole number of at least 16`);
    const core = this.#core;
    const data = this.#copyIn(heights, 'the heights');
    return this.#run([data], () => core._olw_mesh(data, type, width, height, tolerance, maxPoints ?? -1,
      nodata === undefined ? 0 : 1, nodata ?? 0, threads, tileSize), (r) => {
      const nv = core._olw_vertex_count(r), nt = core._olw_triangle_count(r);
      const v = core._olw_vertices(r) >>> 2, t = core._olw_triangles(r) >>> 2;
      return {
        vertices: core.HEAPF32.slice(v, v + 3 * nv),
        triangles: core.HEAPU32.slice(t, t + 3 * nt),
        points: core._olw_points(r),
        largestError: core._olw_largest_error(r),
        toleranceMet: core._olw_tolerance_met(r) !== 0,
        tolerance,
        width,
        height,
      };
    });
  }

  #meshIn(mesh) {
    if (mesh == null || !(mesh.vertices instanceof Float32Array) || !(mesh.triangles instanceof Uint32Array)) {
      throw invalid('the mesh must be one that mesh() returned: vertices a Float32Array, triangles a Uint32Array');
    }
    if (!isGridSize(mesh.width) || !isGridSize(mesh.height)) throw invalid('the mesh has no grid size (width, height)');
    if (mesh.vertices.length % 3 !== 0 || mesh.triangles.length % 3 !== 0) {
      throw invalid('the mesh\'s arrays are not whole vertices and triangles');
    }
    const v = this.#copyIn(mesh.vertices, 'the vertices');
    let t;
    try {
      t = this.#copyIn(mesh.triangles, 'the triangles');
    } catch (e) {
      this.#core._free(v);
      throw e;
    }
    return [v, t];
  }

  toQuantizedMesh(mesh, bounds, options = {}) {
    const { west, south, east, north } = bounds ?? {};
    for (const [name, value] of Object.entries({ west, south, east, north })) {
      if (typeof value !== 'number' || !Number.isFinite(value)) throw invalid(`bounds.${name} is not a number of degrees`);
    }
    const core = this.#core;
    const [v, t] = this.#meshIn(mesh);
    return this.#run([v, t], () => core._olw_quantized_mesh(v, mesh.vertices.length / 3, t, mesh.triangles.length / 3,
      mesh.width, mesh.height, west, south, east, north, options.normals ? 1 : 0), (r) => this.#bytesOf(r));
  }

  toGlb(mesh, options = {}) {
    const { transform, origin = [0, 0], zScale = 1, normals = false } = options;
    if (transform !== undefined && !(transform.length === 6 && Array.from(transform).every(Number.isFinite))) {
      throw invalid('transform must be 6 finite numbers');
    }
    if (!(origin.length === 2 && Array.from(origin).every(Number.isFinite))) throw invalid('origin must be 2 finite numbers');
    if (typeof zScale !== 'number' || !Number.isFinite(zScale)) throw invalid('zScale must be a finite number');
    const core = this.#core;
    const [v, t] = this.#meshIn(mesh);
    const blocks = [v, t];
    let tr = 0;
    if (transform !== undefined) {
      try {
        tr = this.#copyIn(Float64Array.from(transform), 'the transform');
      } catch (e) {
        for (const p of blocks) core._free(p);
        throw e;
      }
      blocks.push(tr);
    }
    return this.#run(blocks, () => core._olw_glb(v, mesh.vertices.length / 3, t, mesh.triangles.length / 3, mesh.width,
      mesh.height, tr, origin[0], origin[1], zScale, normals ? 1 : 0, mesh.points ?? mesh.vertices.length / 3,
      mesh.largestError ?? NaN, mesh.tolerance ?? 0), (r) => this.#bytesOf(r));
  }

  /** The most threads a mesh may take. */
  get threads() {
    return this.#threads;
  }

  /** The module's memory and what its allocator holds now, in bytes. */
  memory() {
    return { memoryBytes: this.#core.HEAPU8.buffer.byteLength, heapBytes: this.#core._olw_heap_in_use() };
  }
}

