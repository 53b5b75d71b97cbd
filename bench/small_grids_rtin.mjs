// The RTIN mesher (npm @mapbox/martini, installed by `npm ci` in
// wasm/npm/bench) on the tiles of bench_small_grids: the 256 tiles of 257 x
// 257 points of the 4097 x 4097 fractal terrain that
// `bench_small_grids --write-terrain FILE` writes. For each tile, RTIN's
// true largest error at maxError 10 (linear interpolation on its triangles
// at every grid point, as wasm/npm/bench/bench.mjs measures it) is the
// tolerance the C++ benchmark meshes that tile to.
//
//   node bench/small_grids_rtin.mjs TERRAIN [--write]
//     prints RTIN's tiles/s (one instance for the tile size, createTile and
//     getMesh per tile, as its README runs it; the median of 9 passes over
//     all tiles); --write also rewrites bench/small_grids_tolerances.txt.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import Martini from '../wasm/npm/bench/node_modules/@mapbox/martini/index.js';
import { meshError } from '../wasm/npm/test/helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const N = 4097, T = 257, MAX_ERROR = 10;
const file = process.argv[2];
if (!file) {
  console.error('usage: node bench/small_grids_rtin.mjs TERRAIN [--write]');
  process.exit(2);
}
const raw = readFileSync(file);
if (raw.length !== N * N * 4) throw new Error(`${file}: not ${N} x ${N} floats`);
const terrain = new Float32Array(raw.buffer, raw.byteOffset, N * N);

const tiles = [];
for (let y0 = 0; y0 + T <= N; y0 += T - 1) {
  for (let x0 = 0; x0 + T <= N; x0 += T - 1) {
    const heights = new Float32Array(T * T);
    for (let y = 0; y < T; ++y) heights.set(terrain.subarray((y0 + y) * N + x0, (y0 + y) * N + x0 + T), y * T);
    tiles.push({ x0, y0, heights });
  }
}

const martini = new Martini(T);
const lines = ['# x0 y0 tolerance: per 257 x 257 tile of the fractal terrain (fractal_map 4097, seed 4097),',
  '# the true largest error of the RTIN mesher at maxError 10 (bench/small_grids_rtin.mjs)'];
let triangles = 0;
for (const t of tiles) {
  const rtin = martini.createTile(t.heights).getMesh(MAX_ERROR);
  t.error = meshError(t.heights, T, T, rtin.vertices, rtin.triangles, 2).largest;
  triangles += rtin.triangles.length / 3;
  lines.push(`${t.x0} ${t.y0} ${t.error}`);
}

function pass() {
  const start = performance.now();
  for (const t of tiles) martini.createTile(t.heights).getMesh(MAX_ERROR);
  return performance.now() - start;
}
for (let r = 0; r < 3; ++r) pass(); // warm-up: the JIT settles
const times = [];
for (let r = 0; r < 9; ++r) times.push(pass());
times.sort((a, b) => a - b);
const ms = times[4];
const errors = tiles.map((t) => t.error).sort((a, b) => a - b);
console.log(`RTIN (node ${process.version}): ${tiles.length} tiles of ${T} x ${T}, maxError ${MAX_ERROR}: ` +
  `${(ms / tiles.length).toFixed(3)} ms per tile, ${(1000 * tiles.length / ms).toFixed(1)} tiles/s ` +
  `(median of 9 passes), ${(triangles / tiles.length).toFixed(0)} triangles per tile, true error ` +
  `${errors[0].toFixed(2)} to ${errors.at(-1).toFixed(2)} (median ${errors[errors.length >> 1].toFixed(2)})`);
if (process.argv.includes('--write')) writeFileSync(join(here, 'small_grids_tolerances.txt'), lines.join('\n') + '\n');
