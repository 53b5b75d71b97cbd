// The demo page opened from the disk in headless Chromium (Debian's, driven
// by puppeteer-core): it loads the sample terrain, meshes it, draws it (a
// screenshot with the terrain in it, kept in build/wasm), and the slider
// changes the mesh.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { decodePng } from '../png.js';
import { ROOT } from './helpers.mjs';

const CHROMIUM = process.env.CHROMIUM_PROGRAM ?? '/usr/bin/chromium';
const here = fileURLToPath(new URL('..', import.meta.url));

test('the demo page meshes and draws the sample, and its slider remeshes', { skip: !existsSync(CHROMIUM) && 'no chromium', timeout: 180000 }, async () => {
  const { default: puppeteer } = await import('puppeteer-core');
  execFileSync(process.execPath, [join(here, 'demo/build.mjs')]);
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', ...(process.getuid?.() === 0 ? ['--no-sandbox'] : [])],
    protocolTimeout: 120000,
  });
  try {
    const page = await browser.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
    await page.setViewport({ width: 900, height: 650 });
    await page.goto(`file://${join(here, 'demo/index.html')}`, { waitUntil: 'load' });
    await page.waitForFunction(() => window.demo && (window.demo.ready || window.demo.error), { timeout: 60000 });
    const first = await page.evaluate(() => ({ ...window.demo }));
    assert.equal(first.error, '');
    assert.ok(first.triangles > 100, `${first.triangles} triangles`);
    assert.ok(first.largestError <= first.tolerance);
    await new Promise((resolve) => setTimeout(resolve, 2500));
    const shot = await page.screenshot({ type: 'png' });
    mkdirSync(join(ROOT, 'build/wasm'), { recursive: true });
    writeFileSync(join(ROOT, 'build/wasm/demo.png'), shot);
    // The terrain's green-grey, lit and shaded, fills a good part of the
    // view: many pixels far from the background and many shades of them.
    const { rgba } = decodePng(shot);
    let terrain = 0;
    const shades = new Set();
    for (let p = 0; p < rgba.length; p += 4) {
      const r = rgba[p], g = rgba[p + 1], b = rgba[p + 2];
      if (Math.abs(r - 0x1b) + Math.abs(g - 0x1f) + Math.abs(b - 0x24) > 60 && g >= b) {
        ++terrain;
        shades.add((r >> 3) << 10 | (g >> 3) << 5 | (b >> 3));
      }
    }
    assert.ok(terrain > 0.15 * 900 * 650, `${terrain} terrain pixels`);
    assert.ok(shades.size > 50, `${shades.size} shades`);
    // Finer and coarser: the slider's ends.
    const counts = [];
    for (const value of ['10', '95']) {
      await page.evaluate((v) => {
        const slider = document.getElementById('tolerance');
        slider.value = v;
        slider.dispatchEvent(new Event('input'));
      }, value);
      counts.push(await page.evaluate(() => ({ ...window.demo })));
    }
    assert.ok(counts[0].tolerance < first.tolerance && counts[1].tolerance > first.tolerance);
    assert.ok(counts[0].triangles > first.triangles && first.triangles > counts[1].triangles,
      `triangles ${counts[0].triangles}, ${first.triangles}, ${counts[1].triangles}`);
    const shown = await page.$eval('#triangles', (e) => e.textContent);
    assert.equal(shown, counts[1].triangles.toLocaleString('en'));
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
  }
});
