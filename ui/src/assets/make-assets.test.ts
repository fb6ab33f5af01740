// @vitest-environment node
/// <reference types="node" />
import { execFile } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

const script = fileURLToPath(new URL("../../scripts/make-assets.mjs", import.meta.url));
const folders: string[] = [];

/** Runs the generator into a new temporary folder; resolves with the folder once it succeeded. */
function generate(): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), "kelvo-assets-"));
  folders.push(out);
  return new Promise((resolve, reject) => {
    execFile(process.execPath, [script, out], { encoding: "utf8" }, (error, _stdout, stderr) => {
      if (error) reject(new Error(`make-assets failed: ${stderr || error.message}`));
      else if (stderr) reject(new Error(`make-assets wrote to stderr: ${stderr}`));
      else resolve(out);
    });
  });
}

function listFiles(root: string, dir = root): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? listFiles(root, path) : [relative(root, path)];
  });
}

/** Width, height, colour type and decoded data length of a PNG; fails on a broken one. */
function readPng(bytes: Buffer) {
  expect(bytes.subarray(0, 8)).toEqual(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]));
  let at = 8;
  let header: Buffer | undefined;
  const data: Buffer[] = [];
  for (;;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString("ascii", at + 4, at + 8);
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") header = body;
    if (type === "IDAT") data.push(body);
    at += 12 + length;
    if (type === "IEND") break;
  }
  expect(header).toBeDefined();
  const ihdr = header as Buffer;
  return {
    width: ihdr.readUInt32BE(0),
    height: ihdr.readUInt32BE(4),
    depth: ihdr[8],
    colourType: ihdr[9],
    rawLength: inflateSync(Buffer.concat(data)).length,
  };
}

/** Width and height from a JPEG's start-of-frame segment. */
function readJpeg(bytes: Buffer) {
  expect(bytes.subarray(0, 2)).toEqual(Buffer.from([0xff, 0xd8]));
  let at = 2;
  while (at < bytes.length) {
    expect(bytes[at]).toBe(0xff);
    const marker = bytes[at + 1] as number;
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xc3) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  throw new Error("no frame header");
}

/** The table tags of a TrueType/OpenType face and its weight class. */
function readFont(bytes: Buffer) {
  const version = bytes.readUInt32BE(0);
  const count = bytes.readUInt16BE(4);
  const tables = new Map<string, number>();
  for (let i = 0; i < count; i++) {
    const entry = 12 + i * 16;
    tables.set(bytes.toString("latin1", entry, entry + 4), bytes.readUInt32BE(entry + 8));
  }
  const os2 = tables.get("OS/2");
  return { version, tables, weight: os2 === undefined ? undefined : bytes.readUInt16BE(os2 + 4) };
}

describe("make-assets", () => {
  let out = "";
  let again = "";
  // Two runs side by side: one to inspect, one to compare it with.
  beforeAll(async () => {
    [out, again] = await Promise.all([generate(), generate()]);
  }, 120_000);
  afterAll(() => {
    for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  });

  it("writes exactly the embedded files", () => {
    expect(listFiles(out).sort()).toEqual(
      [
        "assets/borvane-art.png",
        "assets/fonts/basteleur-bold.otf",
        "assets/fonts/climate-crisis-2030.otf",
        "assets/fonts/plus-jakarta-sans-medium.ttf",
        "assets/fonts/plus-jakarta-sans-regular.ttf",
        "assets/fonts/redaction-50-regular.otf",
        "assets/kelvo-icon.png",
        "assets/kelvo-symbol.svg",
        "assets/ondrail-art.jpg",
        "assets/pellin-art.png",
        "assets/quilem-art.png",
        "assets/zavel-art.png",
      ].sort(),
    );
  });

  it("draws the mark as a 199 by 194 SVG of two white filled paths", () => {
    const svg = readFileSync(join(out, "assets/kelvo-symbol.svg"), "utf8");
    expect(svg).toMatch(/^<svg [^>]*width="199" height="194" viewBox="0 0 199 194"/);
    const paths = svg.match(/<path [^>]*>/g) ?? [];
    expect(paths).toHaveLength(2);
    for (const path of paths) expect(path).toMatch(/fill="#fff" d="M[^"]+Z"/);
  });

  it.each([
    ["kelvo-icon.png", 1024, 6],
    ["pellin-art.png", 3000, 2],
    ["zavel-art.png", 1254, 2],
    ["borvane-art.png", 768, 2],
  ])("encodes %s as a %i pixel square PNG of colour type %i", (name, size, colourType) => {
    const png = readPng(readFileSync(join(out, "assets", name)));
    const channels = colourType === 6 ? 4 : 3;
    expect(png).toEqual({ width: size, height: size, depth: 8, colourType, rawLength: (size * channels + 1) * size });
    // Inflating the 3000 pixel art takes seconds on a loaded machine.
  }, 60_000);

  it("gives the icon a transparent surround and an opaque centre", () => {
    // Unfiltered rows: one filter byte, then RGBA pixels.
    const bytes = readFileSync(join(out, "assets/kelvo-icon.png"));
    const idat: Buffer[] = [];
    for (let at = 8; at < bytes.length; ) {
      const length = bytes.readUInt32BE(at);
      if (bytes.toString("ascii", at + 4, at + 8) === "IDAT") idat.push(bytes.subarray(at + 8, at + 8 + length));
      at += 12 + length;
    }
    const raw = inflateSync(Buffer.concat(idat));
    const alpha = (x: number, y: number) => raw[y * (1024 * 4 + 1) + 1 + x * 4 + 3];
    expect(alpha(0, 0)).toBe(0);
    expect(alpha(512, 150)).toBe(255);
  });

  it.each([
    ["ondrail-art.jpg", 768],
    ["quilem-art.png", 1024],
  ])("encodes %s as a %i pixel square JPEG", (name, size) => {
    expect(readJpeg(readFileSync(join(out, "assets", name)))).toEqual({ width: size, height: size });
  });

  it.each([
    ["plus-jakarta-sans-regular.ttf", 400],
    ["plus-jakarta-sans-medium.ttf", 600],
    ["basteleur-bold.otf", 700],
    ["redaction-50-regular.otf", 400],
    ["climate-crisis-2030.otf", 400],
  ])("stores %s as a complete face of weight %i", (name, weight) => {
    const font = readFont(readFileSync(join(out, "assets/fonts", name)));
    expect([0x00010000, 0x4f54544f]).toContain(font.version);
    for (const tag of ["cmap", "head", "hhea", "hmtx", "maxp", "name", "OS/2", "post"]) {
      expect(font.tables.has(tag), tag).toBe(true);
    }
    expect(font.tables.has("glyf") || font.tables.has("CFF ")).toBe(true);
    expect(font.weight).toBe(weight);
  });

  it("makes the same bytes on every run", () => {
    for (const file of listFiles(out)) {
      expect(readFileSync(join(again, file)).equals(readFileSync(join(out, file))), file).toBe(true);
    }
  });
});
