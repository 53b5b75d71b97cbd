// The threaded module (optiland/threads) in node's worker threads: on one
// thread the tool's one-thread mesh, on several the tool's tiled mesh (the
// same for any count above 1), and its memory flat over many calls; and in
// Chromium, from a server that makes the page cross-origin isolated.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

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

test('in Chromium, served cross-origin isolated, the threaded module meshes as in node', {
  skip: !existsSync(process.env.CHROMIUM_PROGRAM ?? '/usr/bin/chromium') && 'no chromium', timeout: 120000,
}, async () => {
  const { default: puppeteer } = await import('puppeteer-core');
  const here = fileURLToPath(new URL('..', import.meta.url));
  const isolated = { 'Cross-Origin-Opener-Policy': 'same-origin', 'Cross-Origin-Embedder-Policy': 'require-corp' };
  const page = `<!doctype html><script type="module">
    import { createMesher } from '/threads.js';
    try {
      const mesher = await createMesher({ threads: 4 });
      const h = new Float32Array(513 * 513).map((_, i) => 50 * Math.sin(i / 97) + (i % 513) / 5);
      const digest = (m) => [m.points, m.triangles.length / 3, m.vertices.reduce((a, v, i) => (a + v * (i % 7 + 1)) % 1e9, 0)];
      window.result = { isolated: crossOriginIsolated,
        meshes: [1, 4].map((threads) => digest(mesher.mesh(h, 513, 513, { tolerance: 0.5, threads, tileSize: 64 }))) };
    } catch (e) {
      window.result = { error: String(e) };
    }
  </script>`;
  const server = http.createServer((req, res) => {
    if (req.url === '/') return res.writeHead(200, { 'Content-Type': 'text/html', ...isolated }).end(page);
    const file = join(here, req.url);
    if (!file.startsWith(here) || !existsSync(file) || !/\.m?js$/.test(file)) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': 'text/javascript', ...isolated }).end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM_PROGRAM ?? '/usr/bin/chromium',
    headless: true,
    args: process.getuid?.() === 0 ? ['--no-sandbox'] : [],
  });
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://127.0.0.1:${server.address().port}/`);
    await tab.waitForFunction(() => window.result, { timeout: 60000 });
    const result = await tab.evaluate(() => window.result);
    assert.equal(result.error, undefined);
    assert.equal(result.isolated, true);
    const mesher = await createMesher({ threads: 4 });
    const h = new Float32Array(513 * 513).map((_, i) => 50 * Math.sin(i / 97) + (i % 513) / 5);
    const digest = (m) => [m.points, m.triangles.length / 3, m.vertices.reduce((a, v, i) => (a + v * (i % 7 + 1)) % 1e9, 0)];
    const node = [1, 4].map((threads) => digest(mesher.mesh(h, 513, 513, { tolerance: 0.5, threads, tileSize: 64 })));
    assert.deepEqual(result.meshes, node);
    assert.notDeepEqual(node[0], node[1]);
  } finally {
    await browser.close();
    server.close();
  }
});
