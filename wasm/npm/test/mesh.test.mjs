// The mesher's calls as a JavaScript caller meets them: what a mesh
// promises (grid vertices, counter-clockwise triangles covering the grid,
// the tolerance held at every point), the sample types, nodata, and the
// errors a bad call gets.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { OptilandError, createMesher } from '../index.js';
import { meshError } from './helpers.mjs';

const mesher = await createMesher();

function hills(width, height, Type = Float32Array) {
  const heights = new Type(width * height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      heights[y * width + x] = Math.round(200 + 120 * Math.sin(x / 9) * Math.cos(y / 13) + 30 * Math.sin((x + y) / 3));
    }
  }
  return heights;
}

test('a mesh holds the tolerance at every grid point, its triangles counter-clockwise', () => {
  const width = 90, height = 70, heights = hills(width, height);
  for (const tolerance of [0, 3, 40]) {
    const m = mesher.mesh(heights, width, height, { tolerance });
    const { largest, uncovered } = meshError(heights, width, height, m.vertices, m.triangles);
    assert.equal(uncovered, 0);
    assert.ok(largest <= tolerance + 1e-4, `error ${largest} over ${tolerance}`);
    assert.ok(Math.abs(largest - m.largestError) < 1e-3, `measured ${largest}, reported ${m.largestError}`);
    assert.equal(m.toleranceMet, true);
    for (let t = 0; t < m.triangles.length; t += 3) {
      const [a, b, c] = [m.triangles[t], m.triangles[t + 1], m.triangles[t + 2]].map((i) => m.vertices.subarray(3 * i, 3 * i + 3));
      assert.ok((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]) > 0, `triangle ${t / 3} is not counter-clockwise`);
    }
    for (let i = 0; i < m.vertices.length; i += 3) {
      assert.equal(m.vertices[i + 2], heights[m.vertices[i + 1] * width + m.vertices[i]]);
    }
  }
});

test('integer heights give the same mesh whatever their array type', () => {
  const width = 40, height = 33;
  const meshes = [Float32Array, Int16Array, Uint16Array, Float64Array, Int32Array].map((Type) =>
    mesher.mesh(hills(width, height, Type), width, height, { tolerance: 2 }));
  for (const m of meshes.slice(1)) {
    assert.deepEqual(m.vertices, meshes[0].vertices);
    assert.deepEqual(m.triangles, meshes[0].triangles);
  }
});

test('nodata and NaN cells have no height the mesh must meet', () => {
  const width = 50, height = 40, heights = hills(width, height);
  const holed = heights.slice();
  for (let y = 10; y < 25; ++y) for (let x = 12; x < 30; ++x) holed[y * width + x] = x % 2 ? NaN : -9999;
  const m = mesher.mesh(holed, width, height, { tolerance: 1, nodata: -9999 });
  assert.ok(m.toleranceMet);
  assert.ok(meshError(holed.map((h) => (h === -9999 ? NaN : h)), width, height, m.vertices, m.triangles).largest <= 1 + 1e-4);
  // Without nodata the -9999 cells are heights, and the mesh dives to them.
  const plain = mesher.mesh(holed, width, height, { tolerance: 1 });
  assert.ok(Array.from(plain.vertices).includes(-9999));
  assert.ok(!Array.from(m.vertices).includes(-9999));
});

test('bad calls throw an OptilandError saying what is wrong, and the mesher goes on', () => {
  const ok = new Float32Array(16);
  const cases = [
    [() => mesher.mesh(new Float32Array(15), 4, 4), /15 values; a 4 x 4 grid has 16/],
    [() => mesher.mesh(new Float32Array(4), 1, 4), /1 x 4/],
    [() => mesher.mesh(new Float32Array(4), 4, 1), /4 x 1/],
    [() => mesher.mesh(ok, 4.5, 4), /4.5 x 4/],
    [() => mesher.mesh([1, 2, 3, 4], 2, 2), /must be a Float32Array/],
    [() => mesher.mesh(null, 2, 2), /must be a Float32Array/],
    [() => mesher.mesh(ok, 4, 4, { tolerance: -1 }), /tolerance -1/],
    [() => mesher.mesh(ok, 4, 4, { tolerance: NaN }), /tolerance NaN/],
    [() => mesher.mesh(ok, 4, 4, { maxPoints: 3 }), /maxPoints 3/],
    [() => mesher.mesh(new Float32Array(16).fill(NaN), 4, 4), /no cell of the grid has a height/],
    // 49 million cells: the input fits, the map and a mesh of it would not.
    [() => mesher.mesh(new Uint8Array(7000 * 7000), 7000, 7000), /7000 x 7000 grid and its mesh need more/],
    [() => mesher.toGlb({ vertices: new Float32Array(9), triangles: new Uint32Array([0, 1, 5]), width: 2, height: 2 }),
      /vertex 1 is not a point|names vertex 5/],
    [() => mesher.toQuantizedMesh(mesher.mesh(ok, 4, 4), { west: 0, south: 0, east: 0, north: 1 }), /is empty/],
    [() => mesher.toQuantizedMesh(mesher.mesh(ok, 4, 4), { west: 0, south: 0, east: 1 }), /bounds.north/],
  ];
  for (const [call, message] of cases) {
    assert.throws(call, (e) => e instanceof OptilandError && message.test(e.message), String(call));
    assert.equal(mesher.mesh(ok, 4, 4, { tolerance: 0 }).points, 4);
  }
});
