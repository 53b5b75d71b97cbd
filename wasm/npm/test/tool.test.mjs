// The package meshes as the tool does: for the same grid (handed to the
// tool as a 16-bit PGM) and tolerance, the same vertices and triangles, and
// the same .glb bytes.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { createMesher } from '../index.js';
import { MAKE_TERRAIN, ROOT, TOOL, fractalTerrain, readPgm, readPly, toolOutput, triangleKeys } from './helpers.mjs';

const skip = !existsSync(TOOL) || !existsSync(MAKE_TERRAIN) ? `no ${TOOL} (build/release)` : false;

// Terraces: long flats and cliffs, a grid wider than high.
function terraces(width, height) {
  const heights = new Uint16Array(width * height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) heights[y * width + x] = 40 * Math.floor((x + 2 * y) / 13) + (x % 7 === 0 ? 3 : 0);
  }
  return { width, height, heights };
}

test('the same vertices and triangles as the tool', { skip }, async (t) => {
  const mesher = await createMesher();
  const terrains = {
    sample: readPgm(readFileSync(join(ROOT, 'data/sample.pgm'))),
    fractal: fractalTerrain(129, 3, 3000),
    terraces: terraces(100, 61),
  };
  for (const [name, grid] of Object.entries(terrains)) {
    for (const tolerance of [0.5, 5, 25]) {
      await t.test(`${name} at ${tolerance}`, () => {
        const ours = mesher.mesh(grid.heights, grid.width, grid.height, { tolerance });
        const tool = readPly(toolOutput(grid.heights, grid.width, grid.height, ['--tolerance', String(tolerance)], 'ply'));
        assert.deepEqual(Array.from(ours.vertices), Array.from(tool.vertices));
        assert.deepEqual(triangleKeys(ours.vertices, ours.triangles), triangleKeys(tool.vertices, tool.triangles));
        assert.equal(ours.points, ours.vertices.length / 3);
        assert.ok(ours.toleranceMet && ours.largestError <= tolerance);
      });
    }
  }
  await t.test('a point limit', () => {
    const grid = terrains.fractal;
    const ours = mesher.mesh(grid.heights, grid.width, grid.height, { tolerance: 0, maxPoints: 300 });
    const tool = readPly(toolOutput(grid.heights, grid.width, grid.height, ['--points', '300'], 'ply'));
    assert.equal(ours.points, 300);
    assert.equal(ours.toleranceMet, false);
    assert.deepEqual(triangleKeys(ours.vertices, ours.triangles), triangleKeys(tool.vertices, tool.triangles));
  });
});

test('the same .glb bytes as the tool', { skip }, async () => {
  const mesher = await createMesher();
  const grid = fractalTerrain(97, 5);
  for (const [options, args] of [[{}, []], [{ normals: true, zScale: 2.5 }, ['--normals', '--z-scale', '2.5']]]) {
    const mesh = mesher.mesh(grid.heights, grid.width, grid.height, { tolerance: 4 });
    const ours = Buffer.from(mesher.toGlb(mesh, options));
    const tool = toolOutput(grid.heights, grid.width, grid.height, ['--tolerance', '4', ...args], 'glb');
    assert.ok(ours.equals(tool), `the .glb differs from the tool's (${ours.length} and ${tool.length} bytes)`);
  }
});
