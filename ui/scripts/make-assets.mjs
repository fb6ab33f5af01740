#!/usr/bin/env node
// Writes the interface's embedded non-code files under OUTDIR, at the paths the
// page requests them by:
//
//   assets/kelvo-symbol.svg        the maker's mark (199 x 194 units, two white paths)
//   assets/kelvo-icon.png          the application icon, 1024 x 1024 RGBA
//   assets/<product>-art.*         the five product artworks
//   assets/fonts/*.ttf|otf         the five typefaces
//
// The pictures are drawn here from code, so the repository holds no image
// blobs; the typefaces come from the font packages in node_modules, unpacked
// from WOFF2 with Debian's woff2_decompress where a package ships web fonts
// only. JPEG data is encoded by cjpeg (libjpeg-turbo-progs). The output is the
// same on every run.
//
// Usage: node scripts/make-assets.mjs OUTDIR

import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, copyFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { crc32, deflateSync } from "node:zlib";

// ---------------------------------------------------------------------------
// Colour helpers (sRGB components as numbers from 0 to 1)

const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16) / 255);
const mix = (a, b, t) => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t];
const scale = (a, k) => [a[0] * k, a[1] * k, a[2] * k];
const clamp01 = (x) => (x < 0 ? 0 : x > 1 ? 1 : x);
const smoothstep = (e0, e1, x) => {
  const t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};
const fract = (x) => x - Math.floor(x);
/** Blends `colour` over `out` in place by `t`; the shaders use it to avoid garbage per pixel. */
const over = (out, colour, t) => {
  if (t <= 0) return;
  out[0] += (colour[0] - out[0]) * t;
  out[1] += (colour[1] - out[1]) * t;
  out[2] += (colour[2] - out[2]) * t;
};
/** Sets `out` to the mix of `a` and `b` by `t`. */
const set = (out, a, b, t) => {
  out[0] = a[0] + (b[0] - a[0]) * t;
  out[1] = a[1] + (b[1] - a[1]) * t;
  out[2] = a[2] + (b[2] - a[2]) * t;
};
const TAU = Math.PI * 2;
// Math.hypot is several times slower than this in V8, and it runs per pixel.
const len = (x, y) => Math.sqrt(x * x + y * y);
const WHITE = [1, 1, 1];

// A 4 x 4 ordered dither keeps the long gradients free of bands.
const BAYER = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5].map((v) => (v + 0.5) / 16 - 0.5);

/**
 * Renders a square picture of `size` pixels. `shade(u, v, out)` receives the
 * pixel centre in the unit square (u to the right, v downwards) and writes the
 * colour (and for RGBA the alpha) into `out`; it also gets the pixel column and row.
 */
function render(size, channels, shade) {
  const data = Buffer.alloc(size * size * channels);
  const out = [0, 0, 0, 1];
  let o = 0;
  for (let y = 0; y < size; y++) {
    const v = (y + 0.5) / size;
    for (let x = 0; x < size; x++) {
      const u = (x + 0.5) / size;
      out[3] = 1;
      shade(u, v, out, x, y);
      const d = BAYER[((y & 3) << 2) | (x & 3)];
      for (let c = 0; c < 3; c++) data[o++] = Math.round(clamp01(out[c]) * 255 + d * 0.999) & 255;
      if (channels === 4) data[o++] = Math.round(clamp01(out[3]) * 255);
    }
  }
  return data;
}

// ---------------------------------------------------------------------------
// Encoders

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])) >>> 0, 0);
  return Buffer.concat([head, body, crc]);
}

/**
 * An 8-bit PNG (colour type 2 for RGB, 6 for RGBA). Rows are left unfiltered:
 * the dither pattern repeats, and deflate finds it better in the raw bytes
 * than after Sub or Up filtering (smaller files, several times faster).
 */
function encodePng(size, channels, pixels) {
  const stride = size * channels;
  const raw = Buffer.alloc((stride + 1) * size);
  for (let y = 0; y < size; y++) pixels.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? 6 : 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 6, memLevel: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

/** Baseline JPEG through cjpeg, fed a binary PPM on standard input. */
function encodeJpeg(size, rgb) {
  const ppm = Buffer.concat([Buffer.from(`P6\n${size} ${size}\n255\n`, "ascii"), rgb]);
  const run = spawnSync("cjpeg", ["-quality", "90", "-optimize"], { input: ppm, maxBuffer: 64 << 20 });
  if (run.error || run.status !== 0) {
    const why = run.error ? run.error.message : run.stderr.toString().trim();
    throw new Error(`cjpeg failed (install libjpeg-turbo-progs): ${why}`);
  }
  return run.stdout;
}

// ---------------------------------------------------------------------------
// The maker's mark: a rounded stem and a chevron, a "K" of two shapes. The same
// geometry gives the SVG and the icon.

const MARK = { width: 199, height: 194 };
const STEM = { x: 0, y: 0, w: 56, h: 194, r: 14 };
const CHEVRON = [
  [143, 0],
  [199, 0],
  [121, 97],
  [199, 194],
  [143, 194],
  [74, 97],
];

function stemPath({ x, y, w, h, r }) {
  return (
    `M${x + r} ${y}H${x + w - r}A${r} ${r} 0 0 1 ${x + w} ${y + r}V${y + h - r}` +
    `A${r} ${r} 0 0 1 ${x + w - r} ${y + h}H${x + r}A${r} ${r} 0 0 1 ${x} ${y + h - r}` +
    `V${y + r}A${r} ${r} 0 0 1 ${x + r} ${y}Z`
  );
}

function symbolSvg() {
  const chevron = `M${CHEVRON.map(([x, y]) => `${x} ${y}`).join("L")}Z`;
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" width="${MARK.width}" height="${MARK.height}" ` +
    `viewBox="0 0 ${MARK.width} ${MARK.height}">` +
    `<path fill="#fff" d="${stemPath(STEM)}"/>` +
    `<path fill="#fff" d="${chevron}"/></svg>\n`
  );
}

function insideMark(x, y) {
  const { x: sx, y: sy, w, h, r } = STEM;
  if (x >= sx && x <= sx + w && y >= sy && y <= sy + h) {
    const cx = Math.min(Math.max(x, sx + r), sx + w - r);
    const cy = Math.min(Math.max(y, sy + r), sy + h - r);
    if ((x - cx) ** 2 + (y - cy) ** 2 <= r * r) return true;
  }
  let inside = false;
  for (let i = 0, j = CHEVRON.length - 1; i < CHEVRON.length; j = i++) {
    const [xi, yi] = CHEVRON[i];
    const [xj, yj] = CHEVRON[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}

// ---------------------------------------------------------------------------
// The application icon: a dark rounded square (a superellipse) on a soft
// shadow, carrying the white mark.

function icon() {
  const size = 1024;
  const centre = 512;
  const half = 412;
  const markScale = 2.3;
  const markX = centre - (MARK.width * markScale) / 2;
  const markY = centre - (MARK.height * markScale) / 2;
  const top = hex("#2a2a2a");
  const bottom = hex("#0c0c0c");
  const rimColour = hex("#5a5a5a");
  const markTop = WHITE;
  const markBottom = hex("#d7d7d7");
  const inBody = (x, y) => {
    const nx = Math.abs(x - centre) / half;
    const ny = Math.abs(y - centre) / half;
    return nx * nx * nx * nx * nx + ny * ny * ny * ny * ny <= 1;
  };
  // Body, upper rim (a lighter line that catches the light) and mark at one point, as bits.
  const probe = (x, y) => {
    if (!inBody(x, y)) return 0;
    const mx = (x - markX) / markScale;
    const my = (y - markY) / markScale;
    const onMark = mx >= 0 && mx <= MARK.width && my >= 0 && my <= MARK.height && insideMark(mx, my);
    return 1 | (inBody(x, y - 3) ? 0 : 2) | (onMark ? 4 : 0);
  };
  const grid = [0.125, 0.375, 0.625, 0.875];
  const cover = [0, 0, 0];
  const colour = [0, 0, 0];
  return render(size, 4, (u, v, out, px, py) => {
    // Sixteen samples where an edge crosses the pixel, one where none does.
    const mid = probe(px + 0.5, py + 0.5);
    const edge =
      probe(px, py) !== mid || probe(px + 1, py) !== mid || probe(px, py + 1) !== mid || probe(px + 1, py + 1) !== mid;
    if (edge) {
      cover[0] = cover[1] = cover[2] = 0;
      for (const sy of grid) {
        for (const sx of grid) {
          const bits = probe(px + sx, py + sy);
          for (let b = 0; b < 3; b++) if (bits & (1 << b)) cover[b] += 1 / 16;
        }
      }
    } else {
      for (let b = 0; b < 3; b++) cover[b] = mid & (1 << b) ? 1 : 0;
    }
    set(colour, top, bottom, smoothstep(0.1, 0.9, v));
    over(colour, rimColour, cover[1] * 0.8);
    if (cover[2] > 0) {
      const m = [0, 0, 0];
      set(m, markTop, markBottom, v);
      over(colour, m, cover[2]);
    }
    // Outside the body: a soft shadow, a little below it.
    const nx = Math.abs(px + 0.5 - centre) / (half + 6);
    const ny = Math.abs(py + 0.5 - centre - 14) / (half + 6);
    const reach = Math.pow(nx ** 5 + ny ** 5, 0.2);
    const shadow = 0.45 * (1 - smoothstep(0.96, 1.07, reach));
    const body = cover[0];
    out[0] = body > 0 ? colour[0] : 0;
    out[1] = body > 0 ? colour[1] : 0;
    out[2] = body > 0 ? colour[2] : 0;
    out[3] = body + (1 - body) * shadow;
  });
}

// ---------------------------------------------------------------------------
// Product artworks, each in its product's accent colour.

/** Zavel: layered dunes under a low sun. */
function zavel(size) {
  const accent = hex("#c89a6d");
  const dark = hex("#0e0b09");
  const layers = 6;
  const aa = 1.2 / size;
  const ridges = [];
  const colours = [];
  for (let i = 0; i < layers; i++) {
    const ridge = new Float64Array(size);
    for (let x = 0; x < size; x++) {
      const u = (x + 0.5) / size;
      ridge[x] =
        0.47 + i * 0.088 + 0.038 * Math.sin(TAU * (u * (0.7 + 0.16 * i) + 0.23 * i)) +
        0.014 * Math.sin(TAU * (u * 2.6 + 0.41 * i));
    }
    ridges.push(ridge);
    colours.push(mix(mix(accent, WHITE, 0.18), mix(dark, accent, 0.3), i / (layers - 1)));
  }
  const skyTop = mix(dark, accent, 0.1);
  const skyLow = mix(dark, accent, 0.34);
  const halo = mix(accent, WHITE, 0.2);
  const sun = mix(accent, WHITE, 0.42);
  const lit = [0, 0, 0];
  return render(size, 3, (u, v, out, x) => {
    set(out, skyTop, skyLow, smoothstep(0, 0.62, v));
    const d = len(u - 0.69, v - 0.33);
    if (d > 0.15) over(out, halo, 0.35 * Math.exp(-((d - 0.15) ** 2) / 0.004));
    over(out, sun, 1 - smoothstep(0.15 - aa, 0.15 + aa, d));
    for (let i = 0; i < layers; i++) {
      const h = ridges[i][x];
      if (v < h - aa) break;
      const k = 1 + 0.22 * Math.exp(-(v - h) * 22);
      const c = colours[i];
      lit[0] = c[0] * k;
      lit[1] = c[1] * k;
      lit[2] = c[2] * k;
      over(out, lit, smoothstep(h - aa, h + aa, v));
    }
  });
}

/** Quilem: waving stripes, phase-shifted inside a large disc. */
function quilem(size) {
  const accent = hex("#ef6457");
  const dark = hex("#140a09");
  const deep = mix(dark, accent, 0.42);
  const px = 1 / size;
  const field = (u, v) =>
    v * 11 + 0.9 * Math.sin(TAU * (u * 1.15 + 0.1)) + 0.45 * Math.sin(TAU * (u * 2.3 + v * 0.7));
  // 1 on the light half of each stripe, 0 on the dark half, smoothed over `w` at both edges.
  const stripe = (f, w) => {
    const s = fract(f);
    return smoothstep(0.5 - w, 0.5 + w, s) - smoothstep(1 - w, 1 + w, s) + (1 - smoothstep(-w, w, s));
  };
  const outA = [0, 0, 0];
  const outB = [0, 0, 0];
  const inA = [0, 0, 0];
  const light = [0, 0, 0];
  return render(size, 3, (u, v, out) => {
    const r = len(u - 0.5, v - 0.53);
    const inDisc = 1 - smoothstep(0.355 - px, 0.355 + px, r);
    const f = field(u, v);
    const w = 1.1 * len(field(u + px, v) - f, field(u, v + px) - f);
    const glow = Math.exp(-(r * r) / 0.18);
    set(outA, dark, accent, 0.05 + 0.08 * glow);
    set(outB, dark, accent, 0.2 + 0.1 * glow);
    set(out, outA, outB, stripe(f, w));
    if (inDisc > 0) {
      set(light, accent, WHITE, 0.08 * (1 - v));
      set(inA, deep, light, stripe(f + 0.5, w));
      over(out, inA, inDisc);
    }
  });
}

/** Ondrail: contour lines of soft hills, the summit filled. */
function ondrail(size) {
  const accent = hex("#b8d2ba");
  const dark = hex("#0a0e0b");
  const hills = [
    [0.32, 0.36, 0.05, 1.0],
    [0.72, 0.64, 0.035, 0.85],
    [0.6, 0.18, 0.015, 0.45],
    [0.18, 0.82, 0.02, 0.55],
  ];
  const px = 1 / size;
  const height = (u, v) => {
    let h = 0;
    for (const [x, y, s, w] of hills) h += w * Math.exp(-((u - x) ** 2 + (v - y) ** 2) / s);
    return h;
  };
  const low = mix(dark, accent, 0.32);
  const line = mix(accent, WHITE, 0.15);
  return render(size, 3, (u, v, out) => {
    const h = height(u, v);
    const grad = len(height(u + px, v) - h, height(u, v + px) - h) * 10;
    set(out, dark, low, smoothstep(0, 1, h));
    const d = fract(h * 10);
    const w = Math.max(grad * 0.9, 1e-4);
    const ink = 1 - smoothstep(0.5 * w, 1.5 * w, Math.min(d, 1 - d));
    over(out, line, ink * (0.35 + 0.5 * clamp01(h)));
    over(out, accent, smoothstep(0.905 - w, 0.905 + w, h));
  });
}

/** Borvane: a sun of concentric arcs rising over still water that mirrors it. */
function borvane(size) {
  const accent = hex("#e9875f");
  const dark = hex("#140c09");
  const aa = 1.2 / size;
  const horizon = 0.7;
  const band = 0.054;
  const bands = 9;
  const skyTop = mix(dark, accent, 0.05);
  const skyLow = mix(dark, accent, 0.3);
  const water = mix(dark, accent, 0.1);
  const rings = [];
  for (let k = 0; k < bands; k++) rings.push(mix(mix(accent, WHITE, 0.3), mix(dark, accent, 0.5), k / (bands - 1)));
  const lit = [0, 0, 0];
  // The sky with its arcs at a point above the horizon.
  const sky = (out, u, v) => {
    set(out, skyTop, skyLow, smoothstep(0, horizon, v));
    const r = len(u - 0.5, v - horizon);
    if (r >= band * bands + aa) return;
    const k = Math.min(Math.floor(r / band), bands - 1);
    // Thin gaps between the arcs, each arc a little brighter on its inner side.
    const within = r - k * band;
    const inner = k === 0 ? 1 : smoothstep(0, aa * 2, within);
    const gap = inner * (1 - smoothstep(band - 0.0045 - aa, band - 0.0045 + aa, within));
    const shine = 1 + 0.1 * (1 - within / band);
    lit[0] = rings[k][0] * shine;
    lit[1] = rings[k][1] * shine;
    lit[2] = rings[k][2] * shine;
    over(out, lit, gap);
  };
  const mirrored = [0, 0, 0];
  return render(size, 3, (u, v, out) => {
    if (v < horizon) {
      sky(out, u, v);
      return;
    }
    // Water: the sky mirrored, squeezed to half its height, broken into drifting strokes.
    const depth = v - horizon;
    sky(mirrored, u, horizon - depth * 2);
    const rows = fract(depth * (70 - depth * 60) + 0.18 * Math.sin(TAU * (u * 3 + depth * 4)));
    const stroke = smoothstep(0.15, 0.35, rows) * (1 - smoothstep(0.65, 0.85, rows));
    set(out, water, mirrored, (0.25 + 0.45 * stroke) * (1 - depth / (1 - horizon) * 0.7));
    over(out, mix(accent, WHITE, 0.3), 0.5 * (1 - smoothstep(0, 2 * aa, depth)));
  });
}

/** Pellin: glassy orbs and a thin orbit line on a night-blue field. */
function pellin(size) {
  const accent = hex("#aab9f0");
  const dark = hex("#090a12");
  const aa = 1.2 / size;
  const orbs = [
    { x: 0.39, y: 0.43, r: 0.27, from: mix(accent, WHITE, 0.38), to: mix(accent, hex("#1e2150"), 0.62), alpha: 1 },
    { x: 0.67, y: 0.66, r: 0.17, from: mix(accent, WHITE, 0.1), to: mix(accent, hex("#3b2c6e"), 0.55), alpha: 0.88 },
    { x: 0.75, y: 0.27, r: 0.06, from: mix(accent, WHITE, 0.55), to: accent, alpha: 1 },
  ];
  const skyTop = mix(dark, accent, 0.08);
  const glow = mix(dark, accent, 0.5);
  const fill = [0, 0, 0];
  return render(size, 3, (u, v, out) => {
    set(out, skyTop, dark, smoothstep(0, 1, v));
    for (const o of orbs) {
      const d = len(u - o.x, v - o.y);
      const outside = d - o.r;
      if (outside > 0) {
        if (outside < o.r * 0.6) over(out, glow, 0.28 * Math.exp(-(outside * outside) / (o.r * 0.02)));
        if (outside > aa) continue;
      }
      set(fill, o.from, o.to, smoothstep(-1, 1, (u - o.x + (v - o.y)) / (o.r * 1.5)));
      over(out, fill, o.alpha * (1 - smoothstep(o.r - aa, o.r + aa, d)));
    }
    const ring = Math.abs(len(u - 0.5, v - 0.52) - 0.43);
    if (ring < 0.0012 + aa) over(out, accent, 0.55 * (1 - smoothstep(0.0012 - aa, 0.0012 + aa, ring)));
  });
}

// ---------------------------------------------------------------------------
// Typefaces. Each key is filled from a font package: a TrueType file copied as
// it is, or a WOFF2 web font unpacked to its TrueType/OpenType data.

const FONTS = [
  // The web view (WebKitGTK) places glyphs on whole pixels. The word space of these faces, 0.17 to
  // 0.175 em, then rounds down to 2 px at the interface's 11 to 13 px while the stems grow, worst
  // at weight 600, and "Your Products" reads as "YourProducts"; a space of 0.24 em keeps a gap.
  { key: "plus-jakarta-sans-regular.ttf", pkg: "@expo-google-fonts/plus-jakarta-sans", file: "400Regular/PlusJakartaSans_400Regular.ttf", spaceAdvance: 240 },
  { key: "plus-jakarta-sans-medium.ttf", pkg: "@expo-google-fonts/plus-jakarta-sans", file: "600SemiBold/PlusJakartaSans_600SemiBold.ttf", spaceAdvance: 240 },
  // Basteleur is not packaged; Fraunces Bold is a free display serif of the same expressive kind.
  { key: "basteleur-bold.otf", pkg: "@fontsource/fraunces", file: "files/fraunces-latin-700-normal.woff2" },
  { key: "redaction-50-regular.otf", pkg: "@fontsource/redaction", file: "files/redaction-latin-400-normal.woff2" },
  { key: "climate-crisis-2030.otf", pkg: "@fontsource/climate-crisis", file: "files/climate-crisis-latin-400-normal.woff2" },
];

function packageDir(name, from) {
  for (let dir = from; ; dir = dirname(dir)) {
    const candidate = join(dir, "node_modules", name);
    if (existsSync(join(candidate, "package.json"))) return candidate;
    if (dirname(dir) === dir) throw new Error(`font package ${name} is not installed (run npm ci in ui/)`);
  }
}

function isFontData(bytes) {
  const tag = bytes.subarray(0, 4).toString("latin1");
  return tag === "\0\x01\0\0" || tag === "OTTO" || tag === "true";
}

function fontBytes({ pkg, file }, scratch) {
  const source = join(packageDir(pkg, dirname(fileURLToPath(import.meta.url))), file);
  if (!source.endsWith(".woff2")) return readFileSync(source);
  const copy = join(scratch, basename(source));
  copyFileSync(source, copy);
  const run = spawnSync("woff2_decompress", [copy], { encoding: "utf8" });
  const unpacked = copy.replace(/\.woff2$/, ".ttf");
  if (run.error || run.status !== 0 || !existsSync(unpacked)) {
    const why = run.error ? run.error.message : run.stderr.trim();
    throw new Error(`woff2_decompress failed on ${file} (install the woff2 package): ${why}`);
  }
  return readFileSync(unpacked);
}

/** The offset and length of each table of a TrueType/OpenType face. */
function fontTables(font) {
  const tables = new Map();
  for (let i = 0, n = font.readUInt16BE(4); i < n; i++) {
    const at = 12 + 16 * i;
    tables.set(font.toString("latin1", at, at + 4), { entry: at, offset: font.readUInt32BE(at + 8), length: font.readUInt32BE(at + 12) });
  }
  return tables;
}

/** The glyph of a BMP code point through the face's format-4 character map, or 0. */
function glyphOf(font, tables, codePoint) {
  const cmap = tables.get("cmap").offset;
  for (let i = 0, n = font.readUInt16BE(cmap + 2); i < n; i++) {
    const sub = cmap + font.readUInt32BE(cmap + 8 + 8 * i);
    if (font.readUInt16BE(sub) !== 4) continue;
    const segments = font.readUInt16BE(sub + 6) / 2;
    const ends = sub + 14;
    const starts = ends + 2 * segments + 2;
    const deltas = starts + 2 * segments;
    const ranges = deltas + 2 * segments;
    for (let k = 0; k < segments; k++) {
      const start = font.readUInt16BE(starts + 2 * k);
      if (codePoint < start || codePoint > font.readUInt16BE(ends + 2 * k)) continue;
      const delta = font.readInt16BE(deltas + 2 * k);
      const range = font.readUInt16BE(ranges + 2 * k);
      if (range === 0) return (codePoint + delta) & 0xffff;
      const glyph = font.readUInt16BE(ranges + 2 * k + range + 2 * (codePoint - start));
      return glyph === 0 ? 0 : (glyph + delta) & 0xffff;
    }
  }
  return 0;
}

function tableSum(font, offset, length) {
  let sum = 0;
  for (let i = 0; i < length; i += 4) {
    const word = [0, 1, 2, 3].reduce((w, b) => w * 256 + (i + b < length ? font[offset + i + b] : 0), 0);
    sum = (sum + word) >>> 0;
  }
  return sum;
}

/** Sets the advance of the word spaces (U+0020, U+00A0) and the checksums that cover it. */
function setSpaceAdvance(bytes, advance) {
  const font = Buffer.from(bytes);
  const tables = fontTables(font);
  const metrics = font.readUInt16BE(tables.get("hhea").offset + 34);
  const hmtx = tables.get("hmtx");
  for (const codePoint of [0x20, 0xa0]) {
    const glyph = glyphOf(font, tables, codePoint);
    if (glyph === 0 || glyph >= metrics) throw new Error(`no own advance for U+${codePoint.toString(16)}`);
    font.writeUInt16BE(advance, hmtx.offset + 4 * glyph);
  }
  font.writeUInt32BE(tableSum(font, hmtx.offset, hmtx.length), hmtx.entry + 4);
  const head = tables.get("head").offset;
  font.writeUInt32BE(0, head + 8);
  font.writeUInt32BE((0xb1b0afba - tableSum(font, 0, font.length)) >>> 0, head + 8);
  return font;
}

// ---------------------------------------------------------------------------

function main() {
  const outArg = process.argv[2];
  if (!outArg) {
    console.error("usage: node scripts/make-assets.mjs OUTDIR");
    process.exit(2);
  }
  const assets = join(resolve(outArg), "assets");
  mkdirSync(join(assets, "fonts"), { recursive: true });
  const write = (name, bytes) => writeFileSync(join(assets, name), bytes);

  write("kelvo-symbol.svg", symbolSvg());
  write("kelvo-icon.png", encodePng(1024, 4, icon()));
  write("pellin-art.png", encodePng(3000, 3, pellin(3000)));
  write("zavel-art.png", encodePng(1254, 3, zavel(1254)));
  write("borvane-art.png", encodePng(768, 3, borvane(768)));
  write("ondrail-art.jpg", encodeJpeg(768, ondrail(768)));
  // The page asks for a .png name here, but the file is JPEG data.
  write("quilem-art.png", encodeJpeg(1024, quilem(1024)));

  const scratch = mkdtempSync(join(tmpdir(), "kelvo-fonts-"));
  try {
    for (const font of FONTS) {
      const bytes = fontBytes(font, scratch);
      if (!isFontData(bytes)) throw new Error(`${font.pkg}/${font.file} is not a TrueType/OpenType face`);
      write(`fonts/${font.key}`, font.spaceAdvance ? setSpaceAdvance(bytes, font.spaceAdvance) : bytes);
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
}

main();
