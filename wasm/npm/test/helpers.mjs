// What the package's tests and its benchmark share: grids from PGM files
// and from the project's fractal terrain generator, the tool's meshes read
// back from binary PLY, and the error of a mesh measured at every grid point.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const TOOL = process.env.OPTILAND_BINARY ?? join(ROOT, 'build/release/optiland');
export const MAKE_TERRAIN = process.env.OPTILAND_MAKE_SAMPLE_TERRAIN ?? join(ROOT, 'build/release/make_sample_terrain');

export function scratch() {
  const dir = mkdtempSync(join(tmpdir(), 'optiland-npm-'));
  return { dir, path: (name) => join(dir, name), done: () => rmSync(dir, { recursive: true, force: true }) };
}

/** { width, height, heights: Uint16Array } of a PGM file (P2 or P5, maxval up to 65535). */
export function readPgm(bytes) {
  let p = 0;
  const token = () => {
    for (;;) {
      while (/\s/.test(String.fromCharCode(bytes[p]))) ++p;
      if (bytes[p] !== 35) break;
      while (bytes[p] !== 10) ++p;
    }
    const start = p;
    while (!/\s/.test(String.fromCharCode(bytes[p]))) ++p;
    return String.fromCharCode(...bytes.subarray(start, p));
  };
  const magic = token();
  if (magic !== 'P5' && magic !== 'P2') throw new Error('not a PGM file');
  const width = Number(token()), height = Number(token()), maxval = Number(token());
  const heights = new Uint16Array(width * height);
  if (magic === 'P2') {
    const text = Buffer.from(bytes.subarray(p)).toString('latin1').replace(/#[^\n]*/g, ' ').trim().split(/\s+/);
    for (let i = 0; i < heights.length; ++i) heights[i] = Number(text[i]);
    return { width, height, heights, maxval };
  }
  ++p;
  for (let i = 0; i < heights.length; ++i) {
    heights[i] = maxval > 255 ? bytes[p + 2 * i] * 256 + bytes[p + 2 * i + 1] : bytes[p + i];
  }
  return { width, height, heights, maxval };
}

/** A 16-bit PGM file of whole heights 0..65535. */
export function pgmBytes(heights, width, height) {
  let maxval = 1;
  for (const h of heights) maxval = Math.max(maxval, h);
  const header = Buffer.from(`P5\n${width} ${height}\n${Math.max(maxval, 256)}\n`);
  const body = Buffer.alloc(2 * width * height);
  for (let i = 0; i < heights.length; ++i) body.writeUInt16BE(heights[i], 2 * i);
  return Buffer.concat([header, body]);
}

/** The project's fractal terrain (tools/fractal_terrain.h) as make_sample_terrain writes it. */
export function fractalTerrain(width, seed = 1, relief = 1500) {
  const s = scratch();
  try {
    execFileSync(MAKE_TERRAIN, ['--width', String(width), '--seed', String(seed), '--relief', String(relief),
      s.path('t.pgm')]);
    return readPgm(readFileSync(s.path('t.pgm')));
  } finally {
    s.done();
  }
}

/** Vertices (x, y, z) and triangles of a binary little-endian PLY as the tool writes it. */
export function readPly(bytes) {
  const end = bytes.indexOf('end_header\n') + 'end_header\n'.length;
  const header = bytes.subarray(0, end).toString('latin1');
  const nv = Number(/element vertex (\d+)/.exec(header)[1]), nf = Number(/element face (\d+)/.exec(header)[1]);
  if (!/property double x\nproperty double y\nproperty double z\nelement face/.test(header)) {
    throw new Error('a PLY of other vertex properties');
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset + end);
  const vertices = new Float64Array(3 * nv);
  for (let i = 0; i < 3 * nv; ++i) vertices[i] = view.getFloat64(8 * i, true);
  const triangles = new Uint32Array(3 * nf);
  let p = 24 * nv;
  for (let f = 0; f < nf; ++f) {
    if (view.getUint8(p) !== 3) throw new Error('a face that is not a triangle');
    for (let k = 0; k < 3; ++k) triangles[3 * f + k] = view.getUint32(p + 1 + 4 * k, true);
    p += 13;
  }
  return { vertices, triangles };
}

/** Runs the tool on a grid (written as PGM; on one thread unless told) and returns what it wrote. */
export function toolOutput(heights, width, height, args, format) {
  const s = scratch();
  try {
    writeFileSync(s.path('in.pgm'), pgmBytes(heights, width, height));
    const threads = args.includes('--threads') ? [] : ['--threads', '1'];
    execFileSync(TOOL, [s.path('in.pgm'), '-o', s.path(`out.${format}`), '-q', ...threads, ...args]);
    return readFileSync(s.path(`out.${format}`));
  } finally {
    s.done();
  }
}

/** Triangles as a sorted list of strings, each rotated to start at its smallest index (winding kept). */
export function triangleKeys(vertices, triangles) {
  const keys = [];
  const at = (i) => `${vertices[3 * i]},${vertices[3 * i + 1]}`;
  for (let t = 0; t < triangles.length; t += 3) {
    const c = [at(triangles[t]), at(triangles[t + 1]), at(triangles[t + 2])];
    const k = triangles[t] < triangles[t + 1] ? (triangles[t] < triangles[t + 2] ? 0 : 2)
      : (triangles[t + 1] < triangles[t + 2] ? 1 : 2);
    keys.push([c[k], c[(k + 1) % 3], c[(k + 2) % 3]].join(' '));
  }
  return keys.sort();
}

/**
 * The largest |height - mesh| over every grid point with a height (the mesh
 * interpolated linearly on the triangle holding the point), and the grid
 * points no triangle covers. `vertices` are x, y, z triples at `stride`
 * numbers a vertex (3, or 2 with `z` from the grid: RTIN's x, y pairs).
 */
export function meshError(heights, width, height, vertices, triangles, stride = 3) {
  const covered = new Uint8Array(width * height);
  let largest = 0;
  const zOf = (i) => (stride === 3 ? vertices[3 * i + 2] : heights[vertices[2 * i + 1] * width + vertices[2 * i]]);
  for (let t = 0; t < triangles.length; t += 3) {
    const a = triangles[t], b = triangles[t + 1], c = triangles[t + 2];
    const ax = vertices[stride * a], ay = vertices[stride * a + 1], bx = vertices[stride * b], by = vertices[stride * b + 1];
    const cx = vertices[stride * c], cy = vertices[stride * c + 1];
    const az = zOf(a), bz = zOf(b), cz = zOf(c);
    const det = (bx - ax) * (cy - ay) - (cx - ax) * (by - ay);
    if (det === 0) continue;
    const x0 = Math.min(ax, bx, cx), x1 = Math.max(ax, bx, cx), y0 = Math.min(ay, by, cy), y1 = Math.max(ay, by, cy);
    for (let y = y0; y <= y1; ++y) {
      for (let x = x0; x <= x1; ++x) {
        const l1 = ((bx - x) * (cy - y) - (cx - x) * (by - y)) / det;
        const l2 = ((cx - x) * (ay - y) - (ax - x) * (cy - y)) / det;
        const l3 = 1 - l1 - l2;
        if (l1 < -1e-12 || l2 < -1e-12 || l3 < -1e-12) continue;
        const i = y * width + x;
        covered[i] = 1;
        const h = heights[i];
        if (Number.isNaN(h)) continue;
        const e = Math.abs(l1 * az + l2 * bz + l3 * cz - h);
        if (e > largest) largest = e;
      }
    }
  }
  let uncovered = 0;
  for (const v of covered) uncovered += 1 - v;
  return { largest, uncovered };
}

function crc32(bytes) {
  let c = ~0;
  for (const b of bytes) {
    c ^= b;
    for (let k = 0; k < 8; ++k) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}
export function chunk(type, body) {
  const out = Buffer.alloc(12 + body.length);
  out.writeUInt32BE(body.length, 0);
  out.write(type, 4, 'latin1');
  Buffer.from(body).copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + body.length)), 8 + body.length);
  return out;
}
// A PNG of `channels`-byte pixels, row y filtered with filter y % 5.
export function encodePng(pixels, width, height, colour, channels, extra = []) {
  const stride = width * channels, raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; ++y) {
    const f = y % 5;
    raw[y * (stride + 1)] = f;
    for (let x = 0; x < stride; ++x) {
      const at = (yy, xx) => (yy >= 0 && xx >= 0 ? pixels[yy * stride + xx] : 0);
      const a = at(y, x - channels), u = at(y - 1, x), c = at(y - 1, x - channels);
      const e = a + u - c, pa = Math.abs(e - a), pb = Math.abs(e - u), pc = Math.abs(e - c);
      const predicted = [0, a, u, (a + u) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? u : c][f];
      raw[y * (stride + 1) + 1 + x] = (pixels[y * stride + x] - predicted) & 255;
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8, header[9] = colour;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), ...extra,
    chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
