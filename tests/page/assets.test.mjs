// The page files themselves: the typeface and its licence, the background picture and its
// script, and markup that a strict content security policy accepts as it is.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";
import { ROOT, SCRIPT_TAG, SERVED, UI } from "./harness.mjs";

const require = createRequire(import.meta.url);

// The Windows-platform English records of a TrueType name table, by name id.
function fontNames(font) {
  const tables = font.readUInt16BE(4);
  let name = null;
  for (let i = 0; i < tables; i++) {
    const at = 12 + 16 * i;
    if (font.toString("latin1", at, at + 4) === "name") name = font.readUInt32BE(at + 8);
  }
  assert.notEqual(name, null, "font has a name table");
  const count = font.readUInt16BE(name + 2);
  const strings = name + font.readUInt16BE(name + 4);
  const names = {};
  for (let i = 0; i < count; i++) {
    const at = name + 6 + 12 * i;
    const [platform, encoding, language, id, length, offset] = [0, 2, 4, 6, 8, 10].map((o) => font.readUInt16BE(at + o));
    if (platform !== 3 || encoding !== 1 || language !== 0x409) continue;
    const raw = Buffer.from(font.subarray(strings + offset, strings + offset + length));
    names[id] = raw.swap16().toString("utf16le");
  }
  return names;
}

function webpSize(file) {
  assert.equal(file.toString("latin1", 0, 4), "RIFF");
  assert.equal(file.toString("latin1", 8, 12), "WEBP");
  assert.equal(file.readUInt32LE(4), file.length - 8, "RIFF size matches the file");
  const chunk = file.toString("latin1", 12, 16);
  if (chunk === "VP8 ") {
    assert.equal(file.subarray(23, 26).toString("hex"), "9d012a", "VP8 start code");
    return { width: file.readUInt16LE(26) & 0x3fff, height: file.readUInt16LE(28) & 0x3fff };
  }
  if (chunk === "VP8L") {
    const bits = file.readUInt32LE(21);
    return { width: (bits & 0x3fff) + 1, height: ((bits >> 14) & 0x3fff) + 1 };
  }
  assert.equal(chunk, "VP8X");
  return { width: file.readUIntLE(24, 3) + 1, height: file.readUIntLE(27, 3) + 1 };
}

const hasCommand = (name) => {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
};

describe("launcher page files", () => {
  it("the served set is exactly the page files in ui/", () => {
    const found = [];
    const walk = (dir, prefix) => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        if (entry.isDirectory()) walk(join(dir, entry.name), `${prefix}${entry.name}/`);
        else found.push(`${prefix}${entry.name}`);
      }
    };
    walk(UI, "");
    assert.deepEqual(found.sort(), [...SERVED].sort());
  });

  it("assets/anton.ttf is Anton Regular version 2.116, as published", () => {
    const font = readFileSync(join(UI, "assets/anton.ttf"));
    assert.equal(font.readUInt32BE(0), 0x00010000, "TrueType outlines");
    const names = fontNames(font);
    assert.equal(names[1], "Anton");
    assert.equal(names[2], "Regular");
    assert.equal(names[4], "Anton Regular");
    assert.match(names[5], /^Version 2\.116(;|$)/);
    assert.match(names[0], /^Copyright 2020 The Anton Project Authors/);
    const published = readFileSync(require.resolve("@expo-google-fonts/anton/400Regular/Anton_400Regular.ttf"));
    assert.ok(font.equals(published), "the file is the package's own, unchanged");
  });

  it("assets/anton-OFL.txt is the SIL Open Font License 1.1 with the font's copyright", () => {
    const licence = readFileSync(join(UI, "assets/anton-OFL.txt"), "utf8");
    const fontCopyright = fontNames(readFileSync(join(UI, "assets/anton.ttf")))[0];
    assert.ok(licence.startsWith(fontCopyright), "copyright line first");
    assert.match(licence, /SIL OPEN FONT LICENSE Version 1\.1 - 26 February 2007/);
    for (const heading of ["PREAMBLE", "DEFINITIONS", "PERMISSION & CONDITIONS", "TERMINATION", "DISCLAIMER"]) {
      assert.ok(licence.includes(heading), heading);
    }
    const published = readFileSync(require.resolve("@expo-google-fonts/anton/LICENSE_FONT"), "utf8");
    assert.equal(licence, published);
  });

  it("assets/expedition.webp is a 1672 x 941 WebP picture", () => {
    assert.deepEqual(webpSize(readFileSync(join(UI, "assets/expedition.webp"))), { width: 1672, height: 941 });
  });

  it("the background script paints a 1672 x 941 WebP picture", { skip: !hasCommand("cwebp") && !hasCommand("convert") && "needs cwebp or ImageMagick" }, () => {
    const work = mkdtempSync(join(tmpdir(), "background-test-"));
    try {
      const out = join(work, "picture.webp");
      execFileSync(process.execPath, [join(ROOT, "scripts/make-background.mjs"), out], { stdio: "pipe" });
      assert.deepEqual(webpSize(readFileSync(out)), { width: 1672, height: 941 });
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });

  it("index.html carries nothing a strict content security policy blocks", () => {
    const html = readFileSync(join(UI, "index.html"), "utf8");
    const scripts = html.match(/<script\b[^>]*>/gi) ?? [];
    assert.deepEqual(scripts, ['<script src="launcher.js">']);
    assert.equal(html.split(SCRIPT_TAG).length, 2, "one plain script tag the build can give an integrity attribute");
    assert.doesNotMatch(html, /<style\b/i);
    assert.doesNotMatch(html, /\sstyle\s*=/i);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "no inline event handlers");
    assert.doesNotMatch(html, /javascript:/i);
    const references = [...html.matchAll(/\s(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(references, ["launcher.css", "launcher.js"]);
  });

  it("the style sheet and the script reach nothing outside the page's own files", () => {
    const css = readFileSync(join(UI, "launcher.css"), "utf8");
    const urls = [...css.matchAll(/url\(\s*"?([^")]+)"?\s*\)/g)].map((m) => m[1]);
    assert.deepEqual(urls.sort(), ["assets/anton.ttf", "assets/expedition.webp"]);
    assert.doesNotMatch(css, /@import/);
    const js = readFileSync(join(UI, "launcher.js"), "utf8");
    for (const word of ["fetch(", "XMLHttpRequest", "WebSocket", "eval(", "new Function", "innerHTML", "setAttribute(\"style"]) {
      assert.ok(!js.includes(word), word);
    }
  });
});
