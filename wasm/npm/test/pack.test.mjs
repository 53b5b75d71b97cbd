// The package as a user gets it: `npm pack`'s tarball installed offline in
// a fresh folder, imported by its name in node, and its declarations
// type-checking a use of every call (TypeScript, strict).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { scratch } from './helpers.mjs';

const here = fileURLToPath(new URL('..', import.meta.url));
const npm = (args, cwd) => execFileSync('npm', args, { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

test('the packed tarball installs in a fresh folder and meshes there', { timeout: 120000 }, () => {
  const s = scratch();
  try {
    const [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', s.dir], here));
    const files = packed.files.map((f) => f.path).sort();
    assert.deepEqual(files, ['README.md', 'dist/optiland-core.mjs', 'dist/threads/node-worker.mjs',
      'dist/threads/optiland-core.mjs', 'dist/threads/optiland-core.worker.js', 'index.d.ts', 'index.js', 'mesher.js',
      'package.json', 'png.d.ts', 'png.js', 'threads.d.ts', 'threads.js']);
    const app = join(s.dir, 'app');
    execFileSync('mkdir', [app]);
    writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
    npm(['install', '--offline', '--no-audit', '--no-fund', join(s.dir, packed.filename)], app);
    writeFileSync(join(app, 'use.mjs'), `
      import { createMesher, decodeTerrainRGB } from 'optiland';
      import { decodePng } from 'optiland/png';
      import { createMesher as createThreaded } from 'optiland/threads';
      const mesher = await createMesher();
      const threaded = await createThreaded({ threads: 2 });
      const heights = new Float32Array(64 * 64).map((_, i) => (i % 64) * (i >> 6) / 10);
      const mesh = mesher.mesh(heights, 64, 64, { tolerance: 0.5 });
      const tile = mesher.toQuantizedMesh(mesh, { west: 0, south: 0, east: 1, north: 1 });
      const glb = mesher.toGlb(mesh);
      const tiled = threaded.mesh(heights, 64, 64, { tolerance: 0.5, tileSize: 16 });
      console.log(JSON.stringify({ points: mesh.points, met: mesh.toleranceMet && tiled.toleranceMet, tile: tile.length, glb: glb.length,
        decoders: typeof decodeTerrainRGB + typeof decodePng }));
    `);
    const out = JSON.parse(execFileSync(process.execPath, ['use.mjs'], { cwd: app, encoding: 'utf8' }));
    assert.ok(out.points > 4 && out.met);
    assert.ok(out.tile > 88 && out.glb > 100);
    assert.equal(out.decoders, 'functionfunction');

    writeFileSync(join(app, 'use.ts'), `
      import { createMesher, decodePixels, OptilandError, type Mesh } from 'optiland';
      import { decodeHeightPng } from 'optiland/png';
      import { createMesher as createThreaded } from 'optiland/threads';
      const mesher = await createMesher();
      const threaded = await createThreaded({ threads: 4 });
      const tiled: Mesh = threaded.mesh(new Float32Array(4), 2, 2, { threads: 2, tileSize: 16 });
      const mesh: Mesh = mesher.mesh(new Int16Array(4), 2, 2, { tolerance: 1, maxPoints: 4, nodata: -1 });
      const v: Float32Array = mesh.vertices;
      const t: Uint32Array = mesh.triangles;
      const tile: Uint8Array = mesher.toQuantizedMesh(mesh, { west: 0, south: 0, east: 1, north: 1 }, { normals: true });
      const glb: Uint8Array = mesher.toGlb(mesh, { transform: [0, 1, 0, 0, 0, -1], origin: [0, 0], zScale: 2, normals: true });
      const h: Float32Array = decodePixels(new Uint8ClampedArray(16), 2, 2, 'terrarium');
      const png: { heights: Float32Array } = decodeHeightPng(new Uint8Array(8));
      const e = new OptilandError('x', 'InvalidInput');
      const code: 'InvalidInput' | 'OutOfMemory' | 'Cancelled' | 'Failed' = e.code;
      export { v, t, tile, glb, h, png, code, tiled };
    `);
    writeFileSync(join(app, 'tsconfig.json'), JSON.stringify({ compilerOptions: { strict: true, noEmit: true,
      module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022', lib: ['es2022', 'dom'], types: [] },
    files: ['use.ts'] }));
    const tsc = () => execFileSync(process.execPath, [join(here, 'node_modules/typescript/bin/tsc'), '-p', app],
      { encoding: 'utf8', stdio: 'pipe' });
    try {
      tsc();
    } catch (e) {
      assert.fail(e.stdout + e.stderr);
    }
    // A wrong use is refused: the declarations are read, not ignored.
    writeFileSync(join(app, 'use.ts'), readFileSync(join(app, 'use.ts'), 'utf8').replace('tolerance: 1,', "tolerance: '1',"));
    assert.throws(tsc, (e) => /not assignable to type 'number'/.test(e.stdout));
  } finally {
    s.done();
  }
});
