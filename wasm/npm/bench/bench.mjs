// The package's mesher beside the RTIN mesher web users run (npm
// @mapbox/martini, as its README runs it: one instance per grid size,
// createTile and getMesh per tile), in one node process on the same
// Float32Array heights: tiles of 257, 513 and 1025 points a side cut from
// the project's 4097 x 4097 fractal terrain, and the whole grid. For each
// tile and RTIN maxError (5, 10, 20) both meshes' true largest error is
// measured at every grid point (linear interpolation on the triangles), and
// ours is made at RTIN's true error there as its tolerance.
// Prints a table (time per mesh, median of alternating runs, and
// triangles) and the package's size; writes the figures as JSON to
// build/wasm/bench.json.
//
//   node bench/bench.mjs [--quick]     (--quick: fewer tiles and runs)
import Martini from '@mapbox/martini';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import { createMesher } from '../index.js';
import { createMesher as createThreadedMesher } from '../threads.js';
import { MAKE_TERRAIN, ROOT, meshError, readPgm } from '../test/helpers.mjs';

const quick = process.argv.includes('--quick');
const out = join(ROOT, 'build/wasm');
mkdirSync(out, { recursive: true });
const terrainFile = join(out, 'fractal-4097.pgm');
if (!existsSync(terrainFile)) execFileSync(MAKE_TERRAIN, ['--width', '4097', terrainFile]);
const terrain = readPgm(readFileSync(terrainFile));
const N = terrain.width;

function cut(x0, y0, size) {
  const heights = new Float32Array(size * size);
  for (let y = 0; y < size; ++y) {
    for (let x = 0; x < size; ++x) heights[y * size + x] = terrain.heights[(y0 + y) * N + x0 + x];
  }
  return heights;
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

const mesher = await createMesher();
// The threaded module on as many threads as it has workers and the machine CPUs.
const threaded = await createThreadedMesher();
const plan = [
  { size: 257, origins: quick ? [[0, 0]] : [[0, 0], [1024, 1536], [2560, 512], [3840, 3840]], runs: quick ? 5 : 15 },
  { size: 513, origins: quick ? [[0, 0]] : [[0, 0], [1536, 2048], [3584, 3584]], runs: quick ? 3 : 9 },
  { size: 1025, origins: quick ? [[0, 0]] : [[0, 0], [2048, 1024]], runs: quick ? 3 : 5 },
  { size: 4097, origins: [[0, 0]], runs: quick ? 1 : 3 },
];
const rows = [];
for (const { size, origins, runs } of plan) {
  const martini = new Martini(size);
  for (const [x0, y0] of origins) {
    const heights = size === N ? Float32Array.from(terrain.heights) : cut(x0, y0, size);
    for (const maxError of [5, 10, 20]) {
      const rtin = martini.createTile(heights).getMesh(maxError);
      const rtinError = meshError(heights, size, size, rtin.vertices, rtin.triangles, 2).largest;
      // RTIN's own error measure (at its triangles' hypotenuse midpoints)
      // can stay under maxError while a grid point lies farther: ours gets
      // RTIN's true error as its tolerance, the same bound both meet.
      const tolerance = rtinError;
      const ours = mesher.mesh(heights, size, size, { tolerance });
      const ourError = meshError(heights, size, size, ours.vertices, ours.triangles).largest;
      const tiled = threaded.mesh(heights, size, size, { tolerance });
      const tiledError = meshError(heights, size, size, tiled.vertices, tiled.triangles).largest;
      // Alternating runs, each mesher timed as its users call it.
      const tRtin = [], tOurs = [], tTiled = [];
      for (let r = 0; r < runs; ++r) {
        let t = performance.now();
        martini.createTile(heights).getMesh(maxError);
        tRtin.push(performance.now() - t);
        t = performance.now();
        mesher.mesh(heights, size, size, { tolerance });
        tOurs.push(performance.now() - t);
        t = performance.now();
        threaded.mesh(heights, size, size, { tolerance });
        tTiled.push(performance.now() - t);
      }
      rows.push({
        size, x0, y0, maxError, rtinTrueError: rtinError, tolerance, ourTrueError: ourError,
        rtinMs: median(tRtin), oursMs: median(tOurs), threadedMs: median(tTiled), threadedTrueError: tiledError,
        rtinTriangles: rtin.triangles.length / 3, ourTriangles: ours.triangles.length / 3,
        threadedTriangles: tiled.triangles.length / 3,
      });
      const r = rows.at(-1);
      console.error(`${size} @${x0},${y0} maxError ${maxError}: RTIN ${r.rtinMs.toFixed(2)} ms ${r.rtinTriangles} tri` +
        ` (true error ${rtinError.toFixed(2)}), ours ${r.oursMs.toFixed(2)} ms ${r.ourTriangles} tri (error ${ourError.toFixed(2)})`);
    }
  }
}

// Per size and maxError: the tiles' times and triangles summed.
console.log('\nsize  maxError  RTIN ms  ours ms  speed-up  RTIN triangles  our triangles  ratio  RTIN true err' +
  `  threaded ms (${threaded.threads} threads)  speed-up  triangles`);
const summary = [];
for (const { size } of plan) {
  for (const maxError of [5, 10, 20]) {
    const g = rows.filter((r) => r.size === size && r.maxError === maxError);
    const sum = (k) => g.reduce((a, r) => a + r[k], 0);
    const s = {
      size, maxError, tiles: g.length, rtinMs: sum('rtinMs') / g.length, oursMs: sum('oursMs') / g.length,
      rtinTriangles: sum('rtinTriangles') / g.length, ourTriangles: sum('ourTriangles') / g.length,
      rtinTrueError: Math.max(...g.map((r) => r.rtinTrueError)), tolerance: Math.min(...g.map((r) => r.tolerance)),
      threadedMs: sum('threadedMs') / g.length, threadedTriangles: sum('threadedTriangles') / g.length,
    };
    summary.push(s);
    console.log(`${String(size).padStart(4)}  ${String(maxError).padStart(8)}  ${s.rtinMs.toFixed(2).padStart(7)}  ` +
      `${s.oursMs.toFixed(2).padStart(7)}  ${(s.rtinMs / s.oursMs).toFixed(2).padStart(8)}  ` +
      `${s.rtinTriangles.toFixed(0).padStart(14)}  ${s.ourTriangles.toFixed(0).padStart(13)}  ` +
      `${(s.ourTriangles / s.rtinTriangles).toFixed(2).padStart(5)}  ${s.rtinTrueError.toFixed(2).padStart(13)}  ` +
      `${s.threadedMs.toFixed(2).padStart(24)}  ${(s.rtinMs / s.threadedMs).toFixed(2).padStart(8)}  ` +
      `${s.threadedTriangles.toFixed(0).padStart(9)}`);
  }
}

// The package's size: what an application ships (the module with the wasm
// inlined, and the JavaScript around it), raw and gzipped; the wasm alone.
const pkg = join(ROOT, 'wasm/npm');
const size = {};
for (const f of ['dist/optiland-core.mjs', 'index.js', 'mesher.js', 'png.js', 'threads.js', 'dist/threads/optiland-core.mjs',
  'dist/threads/optiland-core.worker.js']) {
  const bytes = readFileSync(join(pkg, f));
  size[f] = { bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
}
const core = readFileSync(join(pkg, 'dist/optiland-core.mjs'), 'latin1');
const wasm = Buffer.from(/data:application\/octet-stream;base64,([A-Za-z0-9+/=]+)/.exec(core)[1], 'base64');
size.wasm = { bytes: wasm.length, gzip: gzipSync(wasm, { level: 9 }).length };
console.log('\npackage size (bytes, gzip -9):');
for (const [f, s] of Object.entries(size)) console.log(`  ${f.padEnd(24)} ${String(s.bytes).padStart(8)} ${String(s.gzip).padStart(8)}`);
writeFileSync(join(out, 'bench.json'), JSON.stringify({ node: process.version, threads: threaded.threads, rows, summary, size },
  null, 1));
