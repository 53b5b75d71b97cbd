import type { Mesher } from './index.js';

export { OptilandError } from './index.js';

/**
 * Loads the threaded module (SharedArrayBuffer: node, or a cross-origin
 * isolated page) and resolves to a mesher whose mesh() refines on `threads`
 * threads (1 to 8; default 8, or the CPUs if fewer) unless its options say
 * otherwise.
 */
export function createMesher(options?: { threads?: number }): Promise<Mesher>;
