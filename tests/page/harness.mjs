// Shared pieces of the page tests: a static server for ui/ on 127.0.0.1 that serves the page
// under the window's strict content security policy, Debian's Chromium driven by
// playwright-core, and a scripted stand-in for the shell's window.vesk bridge.

import { createHash } from "node:crypto";
import { accessSync, constants, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { delimiter, dirname, extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";
import assert from "node:assert/strict";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const UI = join(ROOT, "ui");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".ttf": "font/ttf",
  ".txt": "text/plain; charset=utf-8",
  ".webp": "image/webp",
};

// The page files the window serves, and nothing else.
export const SERVED = [
  "index.html",
  "launcher.js",
  "launcher.css",
  "assets/anton.ttf",
  "assets/anton-OFL.txt",
  "assets/expedition.webp",
];

export const SCRIPT_TAG = '<script src="launcher.js"></script>';

export function scriptHash() {
  return `sha256-${createHash("sha256").update(readFileSync(join(UI, "launcher.js"))).digest("base64")}`;
}

// The window build embeds index.html with an integrity attribute on the script tag and admits
// the script by its hash; the test server does the same, so anything the policy would block
// (inline script or style, foreign origins) fails here too.
function servedIndex() {
  const html = readFileSync(join(UI, "index.html"), "utf8");
  const tag = `<script src="launcher.js" integrity="${scriptHash()}"></script>`;
  if (!html.includes(SCRIPT_TAG)) throw new Error(`index.html lacks ${SCRIPT_TAG}`);
  return html.replace(SCRIPT_TAG, tag);
}

// The window's policy: the shell's own directives from the file its build reads too, then the
// script's hash source, in the window's order.
export function contentSecurityPolicy() {
  const directives = readFileSync(join(ROOT, "src", "shell", "page_policy.txt"), "utf8")
    .split(/\r?\n/)
    .filter((line) => line !== "" && !line.startsWith("#"));
  return [...directives, `script-src '${scriptHash()}'`].join("; ");
}

export async function startServer() {
  const requests = [];
  const files = new Map();
  for (const name of SERVED) files.set(name, name);
  // The same lookup as the window's page handler: the path, then ".html", then "/index.html",
  // and index.html for anything else.
  const resolvePath = (path) => {
    let name = path.endsWith("/") ? path.slice(0, -1) : path;
    name = name.replace(/^\//, "");
    if (name === "") return "index.html";
    for (const candidate of [name, `${name}.html`, `${name}/index.html`]) {
      if (files.has(candidate)) return candidate;
    }
    return "index.html";
  };
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname);
    const name = resolvePath(path);
    const body = name === "index.html" ? Buffer.from(servedIndex()) : readFileSync(join(UI, name));
    requests.push({ path, file: name });
    const headers = { "content-type": TYPES[extname(name)], "cache-control": "no-store" };
    if (extname(name) === ".html") headers["content-security-policy"] = contentSecurityPolicy();
    res.writeHead(200, headers).end(body);
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", ok);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

function chromiumOnPath() {
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    if (!dir) continue;
    const candidate = join(dir, "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  return "/usr/bin/chromium";
}

// playwright-core makes a fresh profile folder for every launch and adds --no-sandbox itself.
export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumOnPath(),
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs in the page before its own script. Answers are scripted per command: each entry is
// { resolve: value }, { reject: value } or { messages: [...], resolve|reject }; a command
// without a scripted answer stays pending until the test settles it.
function installBridge({ script, storage, storageFails }) {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });

  if (storage && !sessionStorage.getItem("__seeded")) {
    sessionStorage.setItem("__seeded", "1");
    for (const [key, value] of Object.entries(storage)) localStorage.setItem(key, value);
  }
  if (storageFails) {
    Object.defineProperty(window, "localStorage", {
      configurable: true,
      get() {
        throw new DOMException("storage is switched off", "SecurityError");
      },
    });
  }

  const queue = {};
  for (const [command, steps] of Object.entries(script ?? {})) queue[command] = steps.slice();
  const calls = [];
  const channels = [];

  class Channel {
    constructor() {
      this.onmessage = null;
      this.id = channels.length;
      channels.push(this);
    }
  }

  let scheduled = 0;
  const settle = (call, step) => {
    scheduled--;
    for (const message of step.messages ?? []) call.channel?.onmessage?.(message);
    if ("reject" in step) call.reject(step.reject);
    else call.resolve(step.resolve);
  };

  window.vesk = {
    Channel,
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const channel = args && args.channel instanceof Channel ? args.channel : null;
        const recorded = {};
        for (const [key, value] of Object.entries(args ?? {})) {
          recorded[key] = value instanceof Channel ? { channel: value.id } : value;
        }
        const call = { command, args: recorded, argsType: args === undefined ? "undefined" : typeof args, channel, resolve, reject };
        calls.push(call);
        const step = queue[command]?.shift();
        if (step) {
          scheduled++;
          setTimeout(() => settle(call, step), 0);
        }
      });
    },
  };

  // Lets the page's promise continuations run before the test looks again.
  const turn = () => new Promise((ok) => setTimeout(ok, 0));
  window.__bridge = {
    calls: () => calls.map(({ command, args, argsType }) => ({ command, args, argsType })),
    channelCount: () => channels.length,
    async idle() {
      do await turn();
      while (scheduled > 0);
    },
    async answer(index, value) {
      calls[index].resolve(value);
      await turn();
    },
    async fail(index, value) {
      calls[index].reject(value);
      await turn();
    },
    async send(index, message) {
      calls[index].channel.onmessage?.(message);
      await turn();
    },
  };
}

// Everything the tests read of the page in one look.
function readView() {
  const $ = (id) => document.getElementById(id);
  const shown = (node) => !node.hasAttribute("hidden") && getComputedStyle(node).display !== "none";
  const languageButtons = Array.from(document.querySelectorAll("#languages button[lang]"));
  return {
    lang: document.documentElement.lang,
    label: $("label").textContent,
    actionDisabled: $("action").disabled,
    refreshDisabled: $("refresh").disabled,
    playIcon: shown($("play")),
    installIcon: shown($("install")),
    status: $("status").textContent,
    detail: $("detail").textContent,
    detailTitle: $("detail").title,
    choose: shown($("choose")),
    chooseText: $("choose").textContent,
    count: shown($("countChoice")),
    error: shown($("error")) ? $("error").textContent : null,
    progress: shown($("progress")) ? $("progress").value : null,
    version: $("version").textContent,
    versionTitle: $("version").title,
    pressed: Object.fromEntries(languageButtons.map((b) => [b.lang, b.getAttribute("aria-pressed")])),
  };
}

export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1000, height: 640 },
    javaScriptEnabled: options.javaScriptEnabled ?? true,
    reducedMotion: "reduce",
  });
  const problems = [];
  const page = await context.newPage();
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("request", (request) => {
    if (!request.url().startsWith(server.origin + "/")) problems.push(`foreign request: ${request.url()}`);
  });
  if (options.bridge !== false) {
    await page.addInitScript(installBridge, {
      script: options.script ?? {},
      storage: options.storage ?? null,
      storageFails: options.storageFails ?? false,
    });
  }
  await page.goto(`${server.origin}/`);

  const bridge = {
    calls: () => page.evaluate(() => window.__bridge.calls()),
    async waitForCalls(count) {
      await page.waitForFunction((n) => window.__bridge.calls().length >= n, count);
      return bridge.calls();
    },
    answer: (index, value) => page.evaluate(([i, v]) => window.__bridge.answer(i, v), [index, value]),
    fail: (index, value) => page.evaluate(([i, v]) => window.__bridge.fail(i, v), [index, value]),
    send: (index, message) => page.evaluate(([i, m]) => window.__bridge.send(i, m), [index, message]),
    channelCount: () => page.evaluate(() => window.__bridge.channelCount()),
  };

  return {
    page,
    bridge,
    view: () => page.evaluate(readView),
    // Waits until the page has taken in every scripted answer, including those of calls that
    // earlier answers led to.
    settled: () => page.evaluate(() => window.__bridge.idle()),
    async problems() {
      if (options.javaScriptEnabled !== false && options.bridge !== false) {
        const violations = await page.evaluate(() => window.__violations);
        for (const v of violations) problems.push(`policy violation: ${v}`);
      }
      return problems;
    },
    close: () => context.close(),
  };
}

// A LauncherState as the launcher writes it, with the members the test cares about.
export function launcherState(fields = {}) {
  return {
    launcher: "Launcher 20261215133000",
    path: "/home/player/Games/Orvel Vesk",
    local: false,
    installed: null,
    available: null,
    size: 0,
    unpacked: 0,
    error: null,
    ...fields,
  };
}

// Decodes the 8-bit, non-interlaced PNG files that Chromium's screenshots are, so a test can
// read the colour of a rendered pixel.
export function decodePng(buffer) {
  const signature = "89504e470d0a1a0a";
  if (buffer.subarray(0, 8).toString("hex") !== signature) throw new Error("not a PNG");
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString("ascii", offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = { 2: 3, 6: 4 }[colour];
      if (depth !== 8 || !channels || interlace !== 0) throw new Error("unsupported PNG layout");
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      break;
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const left = x >= channels ? pixels[y * stride + x - channels] : 0;
      const up = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const upLeft = y > 0 && x >= channels ? pixels[(y - 1) * stride + x - channels] : 0;
      let value = line[x];
      if (filter === 1) value += left;
      else if (filter === 2) value += up;
      else if (filter === 3) value += (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - upLeft);
        value += pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      pixels[y * stride + x] = value & 0xff;
    }
  }
  return {
    width,
    height,
    at(x, y) {
      const i = (y * width + x) * channels;
      return [pixels[i], pixels[i + 1], pixels[i + 2]];
    },
  };
}

// One server and one browser for a suite; withPage opens a page, runs the body after the
// optional prepare step and checks that nothing broke on the way.
export function pageSuite({ prepare } = {}) {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.close();
  });
  return async function withPage(options, body) {
    const p = await openPage(browser, server, options);
    try {
      if (prepare) await prepare(p);
      await body(p);
      assert.deepEqual(await p.problems(), []);
    } finally {
      await p.close();
    }
  };
}
