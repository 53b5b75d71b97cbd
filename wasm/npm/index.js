// optiland for JavaScript: the engine's greedy-insertion mesher compiled to
// WebAssembly (dist/optiland-core.mjs, the wasm inlined, one thread), for
// node and the browser alike (mesher.js has the calls), and the decoders of
// Terrain-RGB and Terrarium pixels.
import createOptilandCore from './dist/optiland-core.mjs';
import { Mesher, OptilandError, invalid, isGridSize } from './mesher.js';

export { OptilandError };

/** Loads the module; resolves to a mesher (see index.d.ts). */
export async function createMesher() {
  return new Mesher(await createOptilandCore());
}

function checkPixels(rgba, width, height) {
  if (!(rgba instanceof Uint8Array || rgba instanceof Uint8ClampedArray)) {
    throw invalid('the pixels must be a Uint8Array or Uint8ClampedArray of RGBA bytes');
  }
  if (!isGridSize(width) || !isGridSize(height)) throw invalid(`the image is ${width} x ${height}: at least 2 x 2`);
  if (rgba.length !== 4 * width * height) {
    throw invalid(`the pixels have ${rgba.length} bytes; a ${width} x ${height} RGBA image has ${4 * width * height}`);
  }
}

/**
 * Heights of Terrain-RGB pixels (RGBA bytes, row by row):
 * -10000 + (R * 65536 + G * 256 + B) / 10 metres; NaN where alpha is 0.
 */
export function decodeTerrainRGB(rgba, width, height) {
  checkPixels(rgba, width, height);
  const heights = new Float32Array(width * height);
  for (let i = 0, p = 0; i < heights.length; ++i, p += 4) {
    heights[i] = rgba[p + 3] === 0 ? NaN : -10000 + (rgba[p] * 65536 + rgba[p + 1] * 256 + rgba[p + 2]) / 10;
  }
  return heights;
}

/** Heights of Terrarium pixels: R * 256 + G + B / 256 - 32768 metres; NaN where alpha is 0. */
export function decodeTerrarium(rgba, width, height) {
  checkPixels(rgba, width, height);
  const heights = new Float32Array(width * height);
  for (let i = 0, p = 0; i < heights.length; ++i, p += 4) {
    heights[i] = rgba[p + 3] === 0 ? NaN : rgba[p] * 256 + rgba[p + 1] + rgba[p + 2] / 256 - 32768;
  }
  return heights;
}

/**
 * In the browser: the heights of a decoded image (an HTMLImageElement,
 * ImageBitmap, canvas...) in `encoding` 'terrain-rgb' or 'terrarium',
 * read through a canvas. Resolves to { heights, width, height }.
 */
export function decodeImage(image, encoding = 'terrain-rgb') {
  const width = image.naturalWidth ?? image.width, height = image.naturalHeight ?? image.height;
  const canvas = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(width, height)
    : Object.assign(document.createElement('canvas'), { width, height });
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(image, 0, 0);
  const { data } = context.getImageData(0, 0, width, height, { colorSpace: 'srgb' });
  return { heights: decodePixels(data, width, height, encoding), width, height };
}

/** Heights of RGBA pixels in `encoding` 'terrain-rgb' or 'terrarium'. */
export function decodePixels(rgba, width, height, encoding = 'terrain-rgb') {
  if (encoding === 'terrain-rgb') return decodeTerrainRGB(rgba, width, height);
  if (encoding === 'terrarium') return decodeTerrarium(rgba, width, height);
  throw invalid(`the encoding ${encoding} is neither 'terrain-rgb' nor 'terrarium'`);
}
