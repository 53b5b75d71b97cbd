// Terrain-RGB and Terrarium pixels to heights, and the PNG reader, on
// files written here with every row filter and colour type it takes.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { OptilandError, decodeTerrainRGB, decodeTerrarium } from '../index.js';
import { decodeHeightPng, decodePng } from '../png.js';
import { chunk, encodePng } from './helpers.mjs';

test('Terrain-RGB and Terrarium pixels give their heights, NaN where transparent', () => {
  const rgba = new Uint8Array([1, 134, 160, 255, 128, 0, 128, 255, 0, 0, 0, 0, 255, 255, 255, 255]);
  assert.deepEqual(Array.from(decodeTerrainRGB(rgba, 2, 2)),
    [Math.fround(-10000 + 100000 / 10), Math.fround(-10000 + (128 * 65536 + 128) / 10), NaN, Math.fround(-10000 + 16777215 / 10)]);
  assert.deepEqual(Array.from(decodeTerrarium(rgba, 2, 2)),
    [Math.fround(1 * 256 + 134 + 160 / 256 - 32768), 0.5, NaN, Math.fround(65535 + 255 / 256 - 32768)]);
  assert.throws(() => decodeTerrainRGB(rgba, 2, 3), OptilandError);
  assert.throws(() => decodeTerrarium(Array.from(rgba), 2, 2), OptilandError);
});

test('the PNG reader undoes every filter of every colour type it takes', () => {
  const width = 7, height = 11;
  const rgba = new Uint8Array(4 * width * height).map((_, i) => (i * 37 + (i >> 3) * 11) & 255);
  const of = (channels, pick) => {
    const out = new Uint8Array(width * height * channels);
    for (let i = 0; i < width * height; ++i) for (let k = 0; k < channels; ++k) out[i * channels + k] = rgba[4 * i + pick[k]];
    return out;
  };
  const opaque = rgba.map((v, i) => (i % 4 === 3 ? 255 : v));
  const grey = (withAlpha) => rgba.map((v, i) => (i % 4 === 3 ? (withAlpha ? v : 255) : rgba[i - (i % 4)]));
  const palette = Buffer.from([10, 20, 30, 40, 50, 60, 70, 80, 90]);
  const indices = new Uint8Array(width * height).map((_, i) => i % 3);
  const paletted = new Uint8Array(4 * width * height);
  indices.forEach((k, i) => paletted.set([...palette.subarray(3 * k, 3 * k + 3), k === 1 ? 128 : 255], 4 * i));
  for (const [colour, channels, pixels, expected, extra] of [
    [6, 4, rgba, rgba, []],
    [2, 3, of(3, [0, 1, 2]), opaque, []],
    [0, 1, of(1, [0]), grey(false), []],
    [4, 2, of(2, [0, 3]), grey(true), []],
    [3, 1, indices, paletted, [chunk('PLTE', palette), chunk('tRNS', Buffer.from([255, 128]))]],
  ]) {
    const png = decodePng(encodePng(pixels, width, height, colour, channels, extra));
    assert.equal(png.width, width);
    assert.equal(png.height, height);
    assert.deepEqual(png.rgba, expected, `colour type ${colour}`);
  }
  const terrain = decodeHeightPng(encodePng(rgba, width, height, 6, 4), 'terrarium');
  assert.deepEqual(terrain.heights, decodeTerrarium(rgba, width, height));
});

test('files the PNG reader does not take are refused with the reason', () => {
  const good = encodePng(new Uint8Array(16), 2, 2, 6, 4);
  const sixteen = Buffer.from(good);
  sixteen[24] = 16;
  for (const [bytes, reason] of [
    [Buffer.from('GIF89a'), /no PNG signature/],
    [good.subarray(0, 40), /runs past the end|ends before/],
    [sixteen, /bit depth 16/],
  ]) {
    assert.throws(() => decodePng(bytes), (e) => e instanceof OptilandError && reason.test(e.message));
  }
});
