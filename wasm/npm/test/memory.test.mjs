// Nothing stays behind in the module's memory: 10,000 calls, failing ones
// among them, leave the allocator's bytes in use and the memory's size as
// they were after the first few.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createMesher } from '../index.js';

test('10,000 calls leave the WebAssembly memory and its heap flat', async () => {
  const mesher = await createMesher();
  const width = 33, height = 33, heights = new Float32Array(width * height);
  for (let i = 0; i < heights.length; ++i) heights[i] = 50 * Math.sin(i / 17) + 20 * Math.cos(i / 5);
  const bounds = { west: 10, south: 45, east: 10.1, north: 45.1 };
  const round = (i) => {
    const m = mesher.mesh(heights, width, height, { tolerance: 1 + (i % 7) });
    if (i % 10 === 0) mesher.toGlb(m, { normals: i % 20 === 0 });
    if (i % 10 === 5) mesher.toQuantizedMesh(m, bounds, { normals: true });
    if (i % 50 === 0) assert.throws(() => mesher.mesh(heights, width, height + 1));
    if (i % 50 === 25) assert.throws(() => mesher.mesh(new Float32Array(width * height).fill(NaN), width, height));
  };
  for (let i = 0; i < 100; ++i) round(i);
  const before = mesher.memory();
  for (let i = 100; i < 10000; ++i) round(i);
  const after = mesher.memory();
  assert.equal(after.heapBytes, before.heapBytes);
  assert.equal(after.memoryBytes, before.memoryBytes);
});
