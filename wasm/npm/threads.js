// optiland/threads: the mesher of a threaded module (dist/threads), whose
// meshes are refined in tiles on several threads at once, the same mesh
// for any count above 1 (as `optiland --threads N`). Its memory is a
// SharedArrayBuffer and its threads are workers: in the browser the page
// must be cross-origin isolated (served with Cross-Origin-Opener-Policy:
// same-origin and Cross-Origin-Embedder-Policy: require-corp); in node
// they are worker_threads, started through dist/threads/node-worker.mjs.
// The module starts its pool of 8 workers as it loads.
import { Mesher } from './mesher.js';

export { OptilandError } from './mesher.js';

const POOL = 8;

async function nodeWorker() {
  const { Worker } = await import('node:worker_threads');
  const script = new URL('./dist/threads/node-worker.mjs', import.meta.url);
  // The module's pool takes workers with the browser's Worker calls. The
  // workers keep node running while the module loads (it waits for them);
  // once it has, not (loaded(): unref after the listeners, which would ref
  // the worker's port again).
  const workers = [];
  let loaded = false;
  return class {
    static loaded() {
      loaded = true;
      for (const w of workers.splice(0)) w.unref();
    }

    constructor() {
      this.worker = new Worker(script);
      this.worker.on('message', (data) => this.onmessage?.({ data }));
      this.worker.on('error', (error) => this.onerror?.(error));
      if (loaded) this.worker.unref();
      else workers.push(this.worker);
    }

    postMessage(message, transfer) {
      this.worker.postMessage(message, transfer);
    }

    terminate() {
      this.worker.terminate();
    }
  };
}

/** Loads the threaded module; `threads` (1 to 8, default 8 or the CPUs if fewer) is what mesh() takes unless told. */
export async function createMesher(options = {}) {
  const inNode = typeof process === 'object' && typeof process.versions?.node === 'string';
  if (!inNode && !globalThis.crossOriginIsolated) {
    throw new Error('optiland/threads needs SharedArrayBuffer: serve the page cross-origin isolated (COOP and COEP headers), or use optiland');
  }
  const cpus = globalThis.navigator?.hardwareConcurrency ?? (inNode ? (await import('node:os')).availableParallelism() : 1);
  const { threads = Math.max(1, Math.min(POOL, cpus)) } = options;
  const { default: createCore } = await import('./dist/threads/optiland-core.mjs');
  const NodeWorker = inNode ? await nodeWorker() : undefined;
  const core = await createCore({
    ...(inNode ? { NodeWorker } : {}),
    // The runtime warns once that the main thread waits for the workers,
    // as a mesh on several threads does by design.
    printErr: (text) => /^Blocking on the main thread/.test(text) || console.warn(text),
  });
  NodeWorker?.loaded();
  return new Mesher(core, Math.max(1, Math.min(POOL, threads)));
}
