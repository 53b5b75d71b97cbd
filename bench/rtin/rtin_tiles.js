// Meshes square float32 tiles with the RTIN mesher in one node process, for
// bench/python_bench.py:
//
//   node rtin_tiles.js TILES.f32 SIDE MAX_ERRORS ROUNDS MESHES.bin
//
// TILES.f32 holds the tiles one after another, SIDE x SIDE row-major floats
// each (SIDE = 2^k + 1). For each max error (comma-separated), every tile is
// meshed ROUNDS times over (createTile and getMesh, the whole work per
// tile); the seconds of each round go to standard output as JSON, and the
// meshes of the last round to MESHES.bin, per max error and tile: uint32
// vertex count, uint32 triangle count, then column and row of each vertex
// and the three vertex indices of each triangle, all uint32.
'use strict';
const fs = require('fs');
const Martini = require('@mapbox/martini');

const [file, sideText, errorsText, roundsText, out] = process.argv.slice(2);
const side = Number(sideText);
const rounds = Number(roundsText);
const bytes = fs.readFileSync(file);
const all = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
const cells = side * side;
const tiles = [];
for (let k = 0; k * cells < all.length; ++k) tiles.push(all.subarray(k * cells, (k + 1) * cells));

const martini = new Martini(side);
const result = { tiles: tiles.length, runs: [] };
const chunks = [];
for (const maxError of errorsText.split(',').map(Number)) {
    const seconds = [];
    let meshes = [];
    for (let r = 0; r < rounds; ++r) {
        const got = new Array(tiles.length);
        const start = process.hrtime.bigint();
        for (let k = 0; k < tiles.length; ++k) got[k] = martini.createTile(tiles[k]).getMesh(maxError);
        seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
        meshes = got;
    }
    result.runs.push({ max_error: maxError, seconds });
    for (const mesh of meshes) {
        const nv = mesh.vertices.length / 2, nt = mesh.triangles.length / 3;
        chunks.push(Buffer.from(new Uint32Array([nv, nt]).buffer));
        chunks.push(Buffer.from(Uint32Array.from(mesh.vertices).buffer));
        chunks.push(Buffer.from(Uint32Array.from(mesh.triangles).buffer));
    }
}
fs.writeFileSync(out, Buffer.concat(chunks));
process.stdout.write(JSON.stringify(result) + '\n');
