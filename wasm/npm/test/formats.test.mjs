// The mesh's tile and .glb read back by decoders written here from the
// formats' descriptions: the quantized-mesh tile's vertices, triangles and
// edges, the .glb's chunks, accessors and figures.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createMesher } from '../index.js';

const mesher = await createMesher();
const width = 65, height = 49;
const heights = new Float32Array(width * height);
for (let y = 0; y < height; ++y) {
  for (let x = 0; x < width; ++x) heights[y * width + x] = 300 + 80 * Math.sin(x / 6) * Math.cos(y / 8) + y;
}
const mesh = mesher.mesh(heights, width, height, { tolerance: 2 });

function decodeQuantizedMesh(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const minHeight = view.getFloat32(24, true), maxHeight = view.getFloat32(28, true);
  const n = view.getUint32(88, true);
  let p = 92;
  const arrays = [[], [], []];
  for (const values of arrays) {
    let value = 0;
    for (let i = 0; i < n; ++i, p += 2) {
      const z = view.getUint16(p, true);
      value += (z >> 1) ^ -(z & 1);
      values.push(value);
    }
  }
  const wide = n > 65536, size = wide ? 4 : 2;
  if (wide && p % 4) p += 4 - (p % 4);
  const read = (q) => (wide ? view.getUint32(q, true) : view.getUint16(q, true));
  const count = view.getUint32(p, true);
  p += 4;
  const triangles = [];
  let highest = 0;
  for (let i = 0; i < 3 * count; ++i, p += size) {
    const code = read(p);
    triangles.push(highest - code);
    if (code === 0) ++highest;
  }
  const edges = [];
  for (let side = 0; side < 4; ++side) {
    const k = view.getUint32(p, true);
    p += 4;
    const list = [];
    for (let i = 0; i < k; ++i, p += size) list.push(read(p));
    edges.push(list);
  }
  const [u, v, h] = arrays;
  return { u, v, heights: h.map((q) => minHeight + ((maxHeight - minHeight) * q) / 32767), triangles, edges, rest: bytes.length - p };
}

test('a quantized-mesh tile of the mesh decodes to its vertices and triangles', () => {
  const bytes = mesher.toQuantizedMesh(mesh, { west: 7, south: 46, east: 7.25, north: 46.25 });
  const tile = decodeQuantizedMesh(bytes);
  assert.equal(tile.rest, 0);
  assert.equal(tile.u.length, mesh.points);
  const step = (Math.max(...heights) - Math.min(...heights)) / 32767;
  // The tile numbers its vertices as its triangles first use them: match
  // them up by position.
  const ours = new Map();
  for (let i = 0; i < mesh.points; ++i) {
    const u = Math.round((mesh.vertices[3 * i] * 32767) / (width - 1));
    const v = Math.round(((height - 1 - mesh.vertices[3 * i + 1]) * 32767) / (height - 1));
    ours.set(`${u},${v}`, i);
  }
  const index = tile.u.map((u, k) => ours.get(`${u},${tile.v[k]}`));
  assert.ok(index.every((i) => i !== undefined));
  for (let k = 0; k < index.length; ++k) assert.ok(Math.abs(tile.heights[k] - mesh.vertices[3 * index[k] + 2]) <= step);
  const key = (a, b, c) => [a, b, c].map((i) => index[i]);
  const decoded = new Set();
  for (let t = 0; t < tile.triangles.length; t += 3) {
    // Counter-clockwise with v north is clockwise with rows running down.
    const [a, c, b] = key(tile.triangles[t], tile.triangles[t + 1], tile.triangles[t + 2]);
    const r = [a, b, c], s = r.indexOf(Math.min(a, b, c));
    decoded.add([r[s], r[(s + 1) % 3], r[(s + 2) % 3]].join());
  }
  const expected = new Set();
  for (let t = 0; t < mesh.triangles.length; t += 3) {
    const r = Array.from(mesh.triangles.subarray(t, t + 3)), s = r.indexOf(Math.min(...r));
    expected.add([r[s], r[(s + 1) % 3], r[(s + 2) % 3]].join());
  }
  assert.deepEqual([...decoded].sort(), [...expected].sort());
  const west = tile.edges[0].map((k) => tile.u[k]), north = tile.edges[3].map((k) => tile.v[k]);
  assert.ok(west.length >= 2 && west.every((u) => u === 0));
  assert.ok(north.length >= 2 && north.every((v) => v === 32767));
});

test('a .glb of the mesh holds its triangles, positions y up and its figures', () => {
  const bytes = mesher.toGlb(mesh, { transform: [1000, 30, 0, 5000, 0, -30] });
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  assert.equal(view.getUint32(0, true), 0x46546c67); // glTF
  assert.equal(view.getUint32(8, true), bytes.length);
  const jsonLength = view.getUint32(12, true);
  const gltf = JSON.parse(new TextDecoder().decode(bytes.subarray(20, 20 + jsonLength)));
  const primitive = gltf.meshes[0].primitives[0];
  assert.equal(gltf.accessors[primitive.attributes.POSITION].count, mesh.points);
  assert.equal(gltf.accessors[primitive.indices].count, mesh.triangles.length);
  assert.equal(gltf.asset.extras.points, mesh.points);
  assert.equal(gltf.asset.extras.triangles, mesh.triangles.length / 3);
  assert.equal(gltf.asset.extras.largest_error, mesh.largestError);
  const position = gltf.accessors[primitive.attributes.POSITION];
  // East spans the grid's columns, south its rows (30 m a cell); up its heights.
  const [t] = gltf.nodes[0].translation ? [gltf.nodes[0].translation] : [[0, 0, 0]];
  assert.ok(Math.abs(position.max[0] - position.min[0] - 30 * (width - 1)) < 1e-3);
  assert.ok(Math.abs(position.max[2] - position.min[2] - 30 * (height - 1)) < 1e-3);
  assert.ok(Math.abs(t[0] + position.min[0] - 1000) < 1e-3);
  const top = Math.max(...mesh.vertices.filter((_, i) => i % 3 === 2));
  assert.ok(Math.abs(position.max[1] + t[1] - top) < 1e-3);
});
