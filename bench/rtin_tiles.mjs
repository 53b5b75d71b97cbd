// The RTIN mesher that web users run (npm @mapbox/martini, installed by
// npm ci in wasm/npm/bench) over the same PGM tiles as the tool's batch, in
// one node process as its README runs it: one instance for the tile size,
// createTile(heights).getMesh(maxError) per tile. Prints tiles per second.
//
//   node bench/rtin_tiles.mjs MAX_ERROR TILE.pgm...
import { readFileSync } from 'node:fs';
import Martini from '../wasm/npm/bench/node_modules/@mapbox/martini/index.js';

function readPgm(path) {
  const data = readFileSync(path);
  const fields = [];
  let at = 0;
  while (fields.length < 4) {
    while (data[at] === 0x20 || data[at] === 0x0a || data[at] === 0x0d || data[at] === 0x09) at++;
    let end = at;
    while (!(data[end] === 0x20 || data[end] === 0x0a || data[end] === 0x0d || data[end] === 0x09)) end++;
    fields.push(data.subarray(at, end).toString());
    at = end;
  }
  if (fields[0] !== 'P5') throw new Error(`${path}: not a binary PGM`);
  const width = Number(fields[1]), height = Number(fields[2]), wide = Number(fields[3]) > 255;
  const body = data.subarray(at + 1);
  const heights = new Float32Array(width * height);
  for (let i = 0; i < heights.length; i++) heights[i] = wide ? (body[2 * i] << 8) | body[2 * i + 1] : body[i];
  return { width, height, heights };
}

const maxError = Number(process.argv[2]);
const paths = process.argv.slice(3);
const start = performance.now();
let martini = null, size = 0, triangles = 0;
for (const path of paths) {
  const { width, height, heights } = readPgm(path);
  if (width !== height) throw new Error(`${path}: RTIN meshes square grids of 2^k + 1`);
  if (martini === null || size !== width) {
    martini = new Martini(width);
    size = width;
  }
  triangles += martini.createTile(heights).getMesh(maxError).triangles.length / 3;
}
const seconds = (performance.now() - start) / 1000;
console.log(`${paths.length} tiles in ${seconds.toFixed(3)} s: ${(paths.length / seconds).toFixed(1)} tiles/s ` +
            `(${triangles} triangles, maxError ${maxError}, read and meshed in one node process)`);
