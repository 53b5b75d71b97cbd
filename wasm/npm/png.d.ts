import type { Encoding } from './index.js';

/** RGBA bytes of an 8-bit, non-interlaced PNG file (node: uses node:zlib). */
export function decodePng(bytes: Uint8Array | ArrayBuffer): { width: number; height: number; rgba: Uint8Array };
/** The heights of a Terrain-RGB or Terrarium PNG file. */
export function decodeHeightPng(bytes: Uint8Array | ArrayBuffer, encoding?: Encoding):
  { heights: Float32Array; width: number; height: number };
