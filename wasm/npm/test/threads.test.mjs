// The threaded module (optiland/threads) in node's worker threads: on one
// thread the tool's one-thread mesh, on several the tool's tiled mesh (the
// same for any count above 1), and its memory flat over many calls.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { OptilandError } from '../index.js';
import { createMesher } from '../threads.js';
import { MAKE_TERRAIN, ROOT, TOOL, fractalTerrain, readPgm, readPly, toolOutput, triangleKeys } from './helpers.mjs';

const skip = !existsSync(TOOL) || !existsSync(MAKE_TERRAIN) ? `no ${TOOL} (build/release)` : false;

test('threaded meshes are the tool\'s at the same thread counts', { skip }, async (t) => {
  const mesher = await createMesher({ threads: 4 });
  const terrains = { sample: readPgm(readFileSync(join(ROOT, 'data/sample.pgm'))), fractal: fractalTerrain(513, 7) };
  for (const [name, grid] of Object.entries(terrains)) {
    for (const tolerance of [2, 20]) {
      await t.test(`${name} at ${tolerance}`, () => {
        const args = ['--tolerance', String(tolerance), '--tile-size', '64'];
        const tiled = readPly(toolOutput(grid.heights, grid.width, grid.height, [...args, '--threads', '3'], 'ply'));
        const single = readPly(toolOutput(grid.heights, grid.width, grid.height, args, 'ply'));
        for (const [threads, tool] of [[1, single], [2, tiled], [4, tiled]]) {
          const ours = mesher.mesh(grid.heights, grid.width, grid.height, { tolerance, threads, tileSize: 64 });
          assert.deepEqual(Array.from(ours.vertices), Array.from(tool.vertices), `${threads} threads`);
          assert.deepEqual(triangleKeys(ours.vertices, ours.triangles), triangleKeys(tool.vertices, tool.triangles));
          assert.ok(ours.toleranceMet);
        }
      });
    }
  }
});

test('the threaded module refuses thread counts it has no workers for, and leaks nothing', async () => {
  const mesher = await createMesher({ threads: 4 });
  const heights = new Float32Array(129 * 129).map((_, i) => 40 * Math.sin(i / 37) + (i % 129) / 3);
  for (const threads of [0, 9, 2.5]) {
    assert.throws(() => mesher.mesh(heights, 129, 129, { threads }), (e) => e instanceof OptilandError && /threads/.test(e.message));
  }
  const round = (i) => mesher.mesh(heights, 129, 129, { tolerance: 0.5 + (i % 5), threads: 1 + (i % 4) });
  // The threads' allocations settle within the first few hundred calls
  // (the memory grows by a few MiB as they do); after that, nothing.
  for (let i = 0; i < 500; ++i) round(i);
  const before = mesher.memory();
  for (let i = 500; i < 2500; ++i) round(i);
  assert.deepEqual(mesher.memory(), before);
});
