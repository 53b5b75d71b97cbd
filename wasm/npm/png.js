// A small PNG reader for node (node:zlib inflates the image data): 8-bit
// greyscale, grey and alpha, RGB, RGBA and palette images, not interlaced,
// to RGBA bytes, for the Terrain-RGB and Terrarium decoders of index.js.
// In the browser the image goes through a canvas instead (decodeImage).
import { inflateSync } from 'node:zlib';

import { OptilandError, decodePixels } from './index.js';

const SIGNATURE = [137, 80, 78, 71, 13, 10, 26, 10];
const CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

function fail(message) {
  return new OptilandError(`not a PNG this reader takes: ${message}`, 'InvalidInput');
}

/** { width, height, rgba } of a PNG file's bytes. */
export function decodePng(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  if (b.length < 8 || SIGNATURE.some((v, i) => b[i] !== v)) throw fail('no PNG signature');
  const view = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let width = 0, height = 0, depth = 0, colour = 0, interlace = 0, palette = null, alphas = null;
  const data = [];
  for (let p = 8; ;) {
    if (p + 12 > b.length) throw fail('it ends before its IEND chunk');
    const length = view.getUint32(p), type = String.fromCharCode(...b.subarray(p + 4, p + 8));
    if (p + 12 + length > b.length) throw fail(`its ${type} chunk runs past the end`);
    const body = b.subarray(p + 8, p + 8 + length);
    if (type === 'IHDR') {
      width = view.getUint32(p + 8), height = view.getUint32(p + 12);
      depth = body[8], colour = body[9], interlace = body[12];
    } else if (type === 'PLTE') {
      palette = body;
    } else if (type === 'tRNS') {
      alphas = body;
    } else if (type === 'IDAT') {
      data.push(body);
    } else if (type === 'IEND') {
      break;
    }
    p += 12 + length;
  }
  if (depth !== 8 || !(colour in CHANNELS)) throw fail(`bit depth ${depth}, colour type ${colour} (8-bit only)`);
  if (interlace !== 0) throw fail('interlaced');
  if (width < 1 || height < 1 || width * height > 2 ** 28) throw fail(`${width} x ${height} pixels`);
  if (colour === 3 && palette === null) throw fail('a palette image without its palette');
  const channels = CHANNELS[colour], stride = width * channels;
  const raw = inflateSync(Buffer.concat(data));
  if (raw.length < (stride + 1) * height) throw fail('its image data is short');
  const pixels = new Uint8Array(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)], line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride), up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : null;
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? out[x - channels] : 0, c = up && x >= channels ? up[x - channels] : 0, u = up ? up[x] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += u;
      else if (filter === 3) v += (a + u) >> 1;
      else if (filter === 4) {
        const e = a + u - c, pa = Math.abs(e - a), pb = Math.abs(e - u), pc = Math.abs(e - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? u : c;
      } else if (filter !== 0) throw fail(`filter ${filter} on row ${y}`);
      out[x] = v & 255;
    }
  }
  const rgba = new Uint8Array(4 * width * height);
  for (let i = 0; i < width * height; ++i) {
    const s = i * channels, d = 4 * i;
    if (colour === 6) rgba.set(pixels.subarray(s, s + 4), d);
    else if (colour === 2) rgba.set(pixels.subarray(s, s + 3), d), rgba[d + 3] = 255;
    else if (colour === 0) rgba.fill(pixels[s], d, d + 3), rgba[d + 3] = 255;
    else if (colour === 4) rgba.fill(pixels[s], d, d + 3), rgba[d + 3] = pixels[s + 1];
    else {
      const k = pixels[s];
      if (3 * k + 2 >= palette.length) throw fail(`palette index ${k} past the palette`);
      rgba.set(palette.subarray(3 * k, 3 * k + 3), d);
      rgba[d + 3] = alphas && k < alphas.length ? alphas[k] : 255;
    }
  }
  return { width, height, rgba };
}

/** { heights, width, height } of a Terrain-RGB or Terrarium PNG file's bytes. */
export function decodeHeightPng(bytes, encoding = 'terrain-rgb') {
  const { width, height, rgba } = decodePng(bytes);
  return { heights: decodePixels(rgba, width, height, encoding), width, height };
}
