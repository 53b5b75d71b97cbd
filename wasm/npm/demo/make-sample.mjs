// Writes sample-terrain-rgb.png, the demo's terrain: the project's sample
// grid (data/sample.pgm, 257 x 257 heights in metres) as Terrain-RGB
// pixels, (height + 10000) * 10 in R, G and B.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { ROOT, encodePng, readPgm } from '../test/helpers.mjs';

const { width, height, heights } = readPgm(readFileSync(join(ROOT, 'data/sample.pgm')));
const rgba = new Uint8Array(4 * width * height);
heights.forEach((h, i) => {
  const v = Math.round((h + 10000) * 10);
  rgba.set([v >> 16, (v >> 8) & 255, v & 255, 255], 4 * i);
});
writeFileSync(new URL('./sample-terrain-rgb.png', import.meta.url), encodePng(rgba, width, height, 6, 4));
