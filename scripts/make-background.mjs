#!/usr/bin/env node
// Paints the page's background picture: an expedition crossing a ridge at dusk, the sun low
// on the right so the title on the left keeps a calm, dark ground.
//
//   node scripts/make-background.mjs [out.webp]     (default ui/assets/expedition.webp)
//
// Everything is drawn from a fixed seed, so the same script gives the same picture. The
// pixels go out as a PPM file, which cwebp (Debian package webp) or ImageMagick encodes.

import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const W = 1672;
const H = 941;
const QUALITY = 88;

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const output = resolve(process.argv[2] ?? join(root, "ui/assets/expedition.webp"));

// ---------------------------------------------------------------- numbers

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const clamp = (v, lo = 0, hi = 1) => (v < lo ? lo : v > hi ? hi : v);
const mix = (a, b, t) => a + (b - a) * t;
const smooth = (e0, e1, v) => {
  const t = clamp((v - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
};
const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) / 255);

// 1-D value noise with octaves: ridge lines and mist bands.
function noise1d(seed, cells = 512) {
  const rnd = mulberry32(seed);
  const table = Float64Array.from({ length: cells }, () => rnd() * 2 - 1);
  const at = (x) => {
    const i = Math.floor(x);
    const f = x - i;
    const u = f * f * (3 - 2 * f);
    const a = table[((i % cells) + cells) % cells];
    const b = table[(((i + 1) % cells) + cells) % cells];
    return mix(a, b, u);
  };
  return (x, octaves = 5) => {
    let sum = 0;
    let amp = 1;
    let freq = 1;
    let norm = 0;
    for (let o = 0; o < octaves; o++) {
      sum += amp * at(x * freq + o * 37.1);
      norm += amp;
      amp *= 0.5;
      freq *= 2.03;
    }
    return sum / norm;
  };
}

// 2-D value noise for haze and ground texture.
function noise2d(seed, size = 256) {
  const rnd = mulberry32(seed);
  const table = Float64Array.from({ length: size * size }, () => rnd());
  const cell = (x, y) => table[(((y % size) + size) % size) * size + (((x % size) + size) % size)];
  const at = (x, y) => {
    const xi = Math.floor(x);
    const yi = Math.floor(y);
    const fx = x - xi;
    const fy = y - yi;
    const u = fx * fx * (3 - 2 * fx);
    const v = fy * fy * (3 - 2 * fy);
    return mix(mix(cell(xi, yi), cell(xi + 1, yi), u), mix(cell(xi, yi + 1), cell(xi + 1, yi + 1), u), v);
  };
  return (x, y, octaves = 4) => {
    let sum = 0;
    let amp = 1;
    let freq = 1;
    let norm = 0;
    for (let o = 0; o < octaves; o++) {
      sum += amp * at(x * freq, y * freq);
      norm += amp;
      amp *= 0.5;
      freq *= 2;
    }
    return sum / norm;
  };
}

// ---------------------------------------------------------------- canvas

const img = new Float32Array(W * H * 3);

function blend(x, y, rgb, alpha) {
  if (alpha <= 0 || x < 0 || y < 0 || x >= W || y >= H) return;
  const i = (y * W + x) * 3;
  const a = alpha > 1 ? 1 : alpha;
  img[i] += (rgb[0] - img[i]) * a;
  img[i + 1] += (rgb[1] - img[i + 1]) * a;
  img[i + 2] += (rgb[2] - img[i + 2]) * a;
}

function add(x, y, rgb, amount) {
  if (amount <= 0 || x < 0 || y < 0 || x >= W || y >= H) return;
  const i = (y * W + x) * 3;
  img[i] += rgb[0] * amount;
  img[i + 1] += rgb[1] * amount;
  img[i + 2] += rgb[2] * amount;
}

// ---------------------------------------------------------------- scene

const SUN = { x: W * 0.7, y: H * 0.5, r: 38 };
const HORIZON = H * 0.56;

function sky() {
  const stops = [
    [0.0, hex("#070d1f")],
    [0.22, hex("#131a3a")],
    [0.38, hex("#2d2a52")],
    [0.47, hex("#6b3c5c")],
    [0.53, hex("#c2624f")],
    [0.575, hex("#f19a4c")],
    [0.62, hex("#f7b867")],
  ];
  const haze = noise2d(11);
  for (let y = 0; y < H; y++) {
    const v = y / H;
    let k = 0;
    while (k < stops.length - 2 && v > stops[k + 1][0]) k++;
    const [p0, c0] = stops[k];
    const [p1, c1] = stops[k + 1];
    const t = smooth(0, 1, clamp((v - p0) / (p1 - p0)));
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 3;
      const dx = (x - SUN.x) / W;
      const dy = (y - SUN.y) / H;
      const d = Math.sqrt(dx * dx * 1.6 + dy * dy * 4.5);
      const glow = Math.exp(-d * 5.2) * 0.85 + Math.exp(-d * 16) * 0.6;
      // Thin warm cloud streaks above the horizon.
      const streak = smooth(0.55, 0.8, haze(x / 260, y / 26, 4)) * smooth(0.2, 0.42, v) * (1 - smooth(0.5, 0.56, v));
      for (let c = 0; c < 3; c++) {
        const base = mix(c0[c], c1[c], t);
        const warm = [1.0, 0.62, 0.3][c];
        const cloud = [0.95, 0.5, 0.42][c];
        img[i + c] = base + warm * glow * 0.55 + cloud * streak * 0.22 * (0.4 + glow);
      }
    }
  }
}

function stars() {
  const rnd = mulberry32(7);
  for (let n = 0; n < 260; n++) {
    const x = rnd() * W;
    const y = Math.pow(rnd(), 1.6) * H * 0.42;
    const b = (0.25 + rnd() * 0.75) * (1 - smooth(0.18, 0.42, y / H));
    const r = rnd() < 0.06 ? 1.4 : 0.8;
    for (let yy = Math.floor(y - 2); yy <= y + 2; yy++) {
      for (let xx = Math.floor(x - 2); xx <= x + 2; xx++) {
        const d = Math.hypot(xx - x, yy - y);
        add(xx, yy, [0.85, 0.9, 1.0], b * Math.exp(-(d * d) / (r * r)) * 0.8);
      }
    }
  }
}

function sun() {
  for (let y = Math.floor(SUN.y - SUN.r - 3); y <= SUN.y + SUN.r + 3; y++) {
    for (let x = Math.floor(SUN.x - SUN.r - 3); x <= SUN.x + SUN.r + 3; x++) {
      const d = Math.hypot(x - SUN.x, y - SUN.y);
      blend(x, y, hex("#ffe2a8"), clamp(SUN.r - d + 0.5));
    }
  }
}

// A mountain range: everything below its ridge line takes its colour, thickening towards its
// base, with atmospheric haze lightening it near the sun.
function range({ seed, base, amplitude, scale, octaves, top, bottom, hazeColor, haze, sharp = 1 }) {
  const n = noise1d(seed);
  const ridge = new Float64Array(W);
  for (let x = 0; x < W; x++) {
    let v = n(x / scale, octaves);
    v = Math.sign(v) * Math.pow(Math.abs(v), sharp);
    ridge[x] = base(x) - v * amplitude;
  }
  for (let x = 0; x < W; x++) {
    const r = ridge[x];
    const sunNear = Math.exp(-Math.abs(x - SUN.x) / (W * 0.22));
    for (let y = Math.max(0, Math.floor(r)); y < H; y++) {
      const cover = clamp(y - r + 0.5);
      const depth = clamp((y - r) / (H * 0.35));
      const col = [0, 1, 2].map((c) => {
        const body = mix(top[c], bottom[c], depth);
        return mix(body, hazeColor[c], haze * (1 - depth * 0.8) * (0.55 + 0.45 * sunNear));
      });
      blend(x, y, col, cover);
    }
  }
  return ridge;
}

function mist(y0, y1, color, strength, seed) {
  const n = noise2d(seed);
  for (let y = Math.floor(y0); y < y1; y++) {
    const v = (y - y0) / (y1 - y0);
    const band = Math.sin(Math.PI * v);
    for (let x = 0; x < W; x++) {
      const a = band * strength * smooth(0.3, 0.8, n(x / 180, y / 30, 4));
      blend(x, y, color, a);
    }
  }
}

// ---------------------------------------------------------------- figures

function segmentDistance(px, py, ax, ay, bx, by) {
  const vx = bx - ax;
  const vy = by - ay;
  const t = clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy || 1));
  return Math.hypot(px - ax - vx * t, py - ay - vy * t);
}

// A walker seen from the side, facing right, feet at (x, y), height h; stride in -1..1.
function walker(x, y, h, stride, pack, staff) {
  const parts = [];
  const cap = (ax, ay, bx, by, r) => parts.push({ ax, ay, bx, by, r });
  const hipX = x - 0.01 * h;
  const hipY = y - 0.47 * h;
  const neckX = x + 0.03 * h;
  const neckY = y - 0.8 * h;
  cap(neckX + 0.03 * h, y - 0.9 * h, neckX + 0.03 * h, y - 0.9 * h, 0.075 * h); // head
  cap(neckX + 0.055 * h, y - 0.965 * h, neckX - 0.02 * h, y - 0.93 * h, 0.05 * h); // hood
  cap(neckX, neckY, hipX, hipY, 0.075 * h); // torso
  cap(hipX, hipY, x + 0.16 * h * stride, y - 0.02 * h, 0.045 * h); // front leg
  cap(hipX, hipY, x - 0.14 * h * stride, y - 0.02 * h, 0.042 * h); // back leg
  if (pack) {
    cap(neckX - 0.13 * h, y - 0.84 * h, hipX - 0.12 * h, y - 0.56 * h, 0.085 * h);
    cap(neckX - 0.12 * h, y - 0.98 * h, neckX - 0.13 * h, y - 0.84 * h, 0.05 * h); // bedroll
  }
  if (staff) {
    cap(neckX + 0.02 * h, neckY + 0.06 * h, x + 0.2 * h, y - 0.52 * h, 0.035 * h); // arm
    cap(x + 0.21 * h, y - 0.72 * h, x + 0.27 * h, y + 0.02 * h, 0.014 * h); // staff
  } else {
    cap(neckX, neckY + 0.06 * h, x + 0.09 * h * stride, y - 0.5 * h, 0.035 * h); // arm
  }
  return parts;
}

function drawParts(parts, color) {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const p of parts) {
    x0 = Math.min(x0, p.ax - p.r, p.bx - p.r);
    x1 = Math.max(x1, p.ax + p.r, p.bx + p.r);
    y0 = Math.min(y0, p.ay - p.r, p.by - p.r);
    y1 = Math.max(y1, p.ay + p.r, p.by + p.r);
  }
  // 4 x 4 samples per pixel keep the thin staffs and flag lines smooth.
  const S = 4;
  for (let y = Math.floor(y0) - 1; y <= y1 + 1; y++) {
    for (let x = Math.floor(x0) - 1; x <= x1 + 1; x++) {
      let hits = 0;
      for (let sy = 0; sy < S; sy++) {
        for (let sx = 0; sx < S; sx++) {
          const px = x + (sx + 0.5) / S;
          const py = y + (sy + 0.5) / S;
          for (const p of parts) {
            if (segmentDistance(px, py, p.ax, p.ay, p.bx, p.by) <= p.r) {
              hits++;
              break;
            }
          }
        }
      }
      blend(x, y, color, hits / (S * S));
    }
  }
}

function pennant(x, y, h, color) {
  // The pole, then the cloth as a fan of thin segments towards its tip.
  const parts = [{ ax: x, ay: y, bx: x, by: y - h, r: 1.2 }];
  for (let k = 0; k <= 10; k++) {
    const t = k / 10;
    parts.push({ ax: x, ay: y - h + 2, bx: x + 0.36 * h, by: y - h + 0.1 * h + t * 0.06 * h - 0.04 * h * Math.sin(t * 3), r: 1.1 });
    parts.push({ ax: x, ay: y - h + 0.2 * h * t, bx: x + 0.36 * h, by: y - h + 0.1 * h, r: 1.1 });
  }
  drawParts(parts, color);
}

function lantern(x, y, radius) {
  for (let yy = Math.floor(y - radius * 3); yy <= y + radius * 3; yy++) {
    for (let xx = Math.floor(x - radius * 3); xx <= x + radius * 3; xx++) {
      const d = Math.hypot(xx - x, yy - y);
      add(xx, yy, [1.0, 0.72, 0.32], Math.exp(-(d * d) / (radius * radius)) * 0.9);
      add(xx, yy, [1.0, 0.95, 0.8], clamp(2.2 - d) * 0.9);
    }
  }
}

// ---------------------------------------------------------------- composition

sky();
stars();
sun();

range({
  seed: 101,
  base: (x) => HORIZON - 40 - 70 * Math.exp(-(((x - W * 0.32) / (W * 0.22)) ** 2)),
  amplitude: 110,
  scale: 190,
  octaves: 6,
  sharp: 1.25,
  top: hex("#5a4470"),
  bottom: hex("#342d50"),
  hazeColor: hex("#d98066"),
  haze: 0.42,
});
mist(HORIZON - 30, HORIZON + 40, hex("#f3a876"), 0.35, 21);

range({
  seed: 202,
  base: (x) => HORIZON + 30 + 30 * Math.sin(x / 230),
  amplitude: 70,
  scale: 160,
  octaves: 6,
  top: hex("#3b3554"),
  bottom: hex("#1d2139"),
  hazeColor: hex("#b0677a"),
  haze: 0.38,
});
mist(HORIZON + 50, HORIZON + 120, hex("#c98a8a"), 0.25, 22);

range({
  seed: 303,
  base: (x) => HORIZON + 110 + 25 * Math.cos(x / 170),
  amplitude: 50,
  scale: 140,
  octaves: 5,
  top: hex("#1f2238"),
  bottom: hex("#121728"),
  hazeColor: hex("#6e4a63"),
  haze: 0.3,
});

// The ridge the expedition walks: low on the left, climbing towards the sun.
const ridge = range({
  seed: 404,
  base: (x) => H * 0.93 - 300 * smooth(W * 0.2, W * 0.76, x) + 70 * smooth(W * 0.86, W * 1.05, x),
  amplitude: 16,
  scale: 120,
  octaves: 5,
  top: hex("#0c1220"),
  bottom: hex("#070b15"),
  hazeColor: hex("#2a2234"),
  haze: 0.25,
});

// Warm rim light along the ridge's crest, strongest in front of the sun.
for (let x = 0; x < W; x++) {
  const rim = Math.exp(-(((x - SUN.x) / (W * 0.18)) ** 2)) * 0.55;
  for (let d = 0; d < 3; d++) {
    blend(x, Math.floor(ridge[x]) + d, hex("#ffb46a"), rim * (1 - d / 3) * clamp(ridge[x] + d - Math.floor(ridge[x]) + 0.5));
  }
}

const walkers = [
  { x: 0.6, h: 64, stride: 0.7, pack: true, staff: false },
  { x: 0.635, h: 60, stride: -0.5, pack: true, staff: true },
  { x: 0.672, h: 66, stride: 0.9, pack: true, staff: false },
  { x: 0.705, h: 57, stride: -0.8, pack: false, staff: true },
  { x: 0.745, h: 68, stride: 0.4, pack: true, staff: true },
];
const silhouette = hex("#080c16");
for (const w of walkers) {
  const x = W * w.x;
  const y = ridge[Math.round(x)] + 2;
  drawParts(walker(x, y, w.h, w.stride, w.pack, w.staff), silhouette);
}
{
  const lead = walkers[walkers.length - 1];
  const x = W * lead.x;
  const y = ridge[Math.round(x)] + 2;
  pennant(x - 0.16 * lead.h, y - 0.9 * lead.h, 0.55 * lead.h, silhouette);
  lantern(x + 0.27 * lead.h, y - 0.48 * lead.h, 5);
}

// Foreground: a dark slope with a little texture, the last step into the footer.
{
  const n = noise1d(505);
  const tex = noise2d(33);
  for (let x = 0; x < W; x++) {
    const r = H * 0.93 - 40 * smooth(0, W * 0.4, W - x) + n(x / 90, 5) * 14;
    for (let y = Math.max(0, Math.floor(r)); y < H; y++) {
      const g = 0.02 + 0.02 * tex(x / 40, y / 12, 3);
      blend(x, y, [g * 0.7, g * 0.85, g * 1.4], clamp(y - r + 0.5));
    }
  }
}

// ---------------------------------------------------------------- output

// Light grain stops the long sky gradients from banding after lossy encoding.
const grain = mulberry32(99);
const pixels = Buffer.alloc(W * H * 3);
for (let i = 0; i < img.length; i++) {
  const v = Math.pow(clamp(img[i]), 1 / 1.05) * 255 + (grain() - 0.5) * 1.6;
  pixels[i] = Math.round(clamp(v, 0, 255));
}

const work = mkdtempSync(join(tmpdir(), "background-"));
try {
  const ppm = join(work, "expedition.ppm");
  writeFileSync(ppm, Buffer.concat([Buffer.from(`P6\n${W} ${H}\n255\n`, "ascii"), pixels]));
  if (hasCommand("cwebp")) {
    execFileSync("cwebp", ["-quiet", "-q", String(QUALITY), "-m", "6", "-metadata", "none", ppm, "-o", output], { stdio: "inherit" });
  } else {
    execFileSync("convert", [ppm, "-strip", "-quality", String(QUALITY), "-define", "webp:method=6", `webp:${output}`], { stdio: "inherit" });
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
console.log(`wrote ${output} (${W} x ${H})`);

function hasCommand(name) {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
