// The look of the page, read from computed styles, element boxes and rendered pixels.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { decodePng, launcherState, pageSuite } from "./harness.mjs";

const SUN = "#ffb13e";
const TEXT = "#fff6df";

// Reads computed properties in the page; `expected` values are run through the same style
// engine first, so colours and lengths compare in one notation.
async function checkStyles(page, selector, expected, pseudo = null) {
  const { actual, wanted } = await page.evaluate(
    ([sel, exp, pse]) => {
      const node = document.querySelector(sel);
      if (!node) throw new Error(`no element ${sel}`);
      const style = getComputedStyle(node, pse);
      const probe = document.createElement("div");
      document.body.append(probe);
      const actual = {};
      const wanted = {};
      for (const [prop, value] of Object.entries(exp)) {
        actual[prop] = style.getPropertyValue(prop).trim();
        probe.style.setProperty(prop, value);
        const normal = getComputedStyle(probe).getPropertyValue(prop).trim();
        wanted[prop] = normal === "" ? value : normal;
        probe.style.removeProperty(prop);
      }
      probe.remove();
      return { actual, wanted };
    },
    [selector, expected, pseudo],
  );
  assert.deepEqual(actual, wanted, `${selector}${pseudo ?? ""}`);
}

const box = (page, selector) =>
  page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
  }, selector);

const near = (actual, expected, what, tolerance = 0.05) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not ${expected}`);

describe("launcher page styling", () => {
  const withPage = pageSuite({
    prepare: async (p) => {
      await p.settled();
      await p.page.evaluate(() => document.fonts.ready);
    },
  });

  const install = (fields = {}) => ({
    script: { synchronize: [{ resolve: launcherState({ available: 20261210, size: 4_000_000_000, unpacked: 9_000_000_000, ...fields }) }] },
  });
  const playable = { script: { synchronize: [{ resolve: launcherState({ installed: 20261201 }) }] } };

  it("global values", async () => {
    await withPage(install(), async ({ page }) => {
      const root = await page.evaluate(() => {
        const s = getComputedStyle(document.documentElement);
        return { sun: s.getPropertyValue("--sun").trim(), gutter: s.getPropertyValue("--gutter").trim(), scheme: s.colorScheme };
      });
      assert.deepEqual(root, { sun: SUN, gutter: "clamp(32px, 5vw, 94px)", scheme: "dark" });
      await checkStyles(page, "body", {
        "font-size": "15px",
        "line-height": "21.75px",
        "font-family": '"Segoe UI", system-ui, sans-serif',
        color: TEXT,
        "background-color": "#08131e",
        "user-select": "none",
        display: "flex",
        "flex-direction": "column",
      });
      for (const selector of ["#detail", "#error"]) await checkStyles(page, selector, { "user-select": "text" });
      for (const selector of ["#status", "#label", "#version", "h1", "#brand"]) await checkStyles(page, selector, { "user-select": "none" });
      for (const selector of ["body", "main", "footer", "#action", "#progress", "#countInstall", "#detail"]) {
        await checkStyles(page, selector, { "box-sizing": "border-box" });
      }
      await checkStyles(page, "#alpha", { "box-sizing": "border-box" }, "::before");
      // The hidden attribute wins over the display of the element's own rules.
      await page.evaluate(() => document.getElementById("countChoice").toggleAttribute("hidden", true));
      await checkStyles(page, "#countChoice", { display: "none" });
      await checkStyles(page, "#error", { display: "none" });
      await checkStyles(page, "#progress", { display: "none" });
    });
  });

  it("the Anton face is served from assets/anton.ttf and used by the header and the heading", async () => {
    await withPage(install(), async ({ page }) => {
      const faces = await page.evaluate(async () => {
        await document.fonts.load("20px Anton");
        return Array.from(document.fonts, (f) => ({ family: f.family, status: f.status, weight: f.weight }));
      });
      assert.deepEqual(faces, [{ family: "Anton", status: "loaded", weight: "400" }]);
      await checkStyles(page, "header", { "font-family": "Anton", "font-size": "20px" });
      await checkStyles(page, "h1", { "font-family": "Anton, Impact, sans-serif" });
    });
  });

  it("layout: the body fills the window, the main area takes the space above the footer", async () => {
    await withPage(install(), async ({ page }) => {
      const body = await box(page, "body");
      const main = await box(page, "main");
      const footer = await box(page, "footer");
      near(body.height, 640, "body height");
      near(main.top, 0, "main top");
      near(main.bottom, footer.top, "main meets footer");
      near(footer.bottom, 640, "footer bottom");
      await checkStyles(page, "main", { "padding-left": "50px", "padding-right": "50px" });
      const background = await page.evaluate(() => {
        const s = getComputedStyle(document.querySelector("main"));
        return { image: s.backgroundImage, position: s.backgroundPosition, size: s.backgroundSize, repeat: s.backgroundRepeat };
      });
      const probe = await page.evaluate((origin) => {
        const p = document.createElement("div");
        p.style.backgroundImage = [
          "linear-gradient(to top, #071421d9, transparent 26%, transparent 80%, #0511209e)",
          "linear-gradient(to right, #041324ba, #06142452 35%, transparent 63%)",
          `url("${origin}/assets/expedition.webp")`,
        ].join(", ");
        document.body.append(p);
        const image = getComputedStyle(p).backgroundImage;
        p.remove();
        return image;
      }, new URL(page.url()).origin);
      assert.equal(background.image, probe);
      assert.match(background.position, /, 65% 38%$/);
      assert.match(background.size, /, cover$/);
      assert.match(background.repeat, /, no-repeat$/);
    });
  });

  const gutters = [
    { width: 740, gutter: "37px" },
    { width: 600, gutter: "32px" },
    { width: 2200, gutter: "94px" },
  ];
  for (const { width, gutter } of gutters) {
    it(`the side gutter at ${width}px wide is ${gutter}`, async () => {
      await withPage({ ...install(), viewport: { width, height: 640 } }, async ({ page }) => {
        await checkStyles(page, "main", { "padding-left": gutter });
        await checkStyles(page, "footer", { "padding-left": gutter, "padding-right": gutter });
      });
    });
  }

  it("header", async () => {
    await withPage(install(), async ({ page }) => {
      await checkStyles(page, "header", {
        display: "flex",
        "align-items": "center",
        "column-gap": "10px",
        height: "70.4px",
        "border-bottom": "1px solid #edfbff35",
        "text-transform": "uppercase",
        "letter-spacing": "1px",
      });
      await checkStyles(page, "header > svg", { width: "34px", fill: SUN });
      await checkStyles(page, "#brand", { "font-family": "Anton", "font-size": "20px" });
      await checkStyles(page, "#refresh", {
        "padding-top": "10px",
        "padding-bottom": "10px",
        "text-shadow": "#051423 0px 1px 5px",
        opacity: "1",
        color: TEXT,
        cursor: "pointer",
      });
      const header = await box(page, "header");
      const refresh = await box(page, "#refresh");
      const languages = await box(page, "#languages");
      near(languages.right, header.right, "language group at the right edge", 0.5);
      assert.ok(refresh.left > header.left + header.width / 2, "refresh button pushed right");
      assert.ok(refresh.right < languages.left, "language group follows the refresh button");
      await checkStyles(page, "#languages", { "margin-left": "12px", "font-size": "14px", "font-family": "sans-serif", "font-weight": "400" });
      await checkStyles(page, '#languages button[lang="en"]', {
        "padding-top": "10px",
        "padding-bottom": "10px",
        "padding-left": "7px",
        "padding-right": "7px",
        color: SUN,
        "font-size": "14px",
        "font-family": "sans-serif",
      });
      await checkStyles(page, '#languages button[lang="ru"]', { color: TEXT });
      await checkStyles(page, ".slash", { opacity: "0.5" });
      await page.hover('#languages button[lang="ru"]');
      await checkStyles(page, '#languages button[lang="ru"]', { color: SUN });
      await page.hover("#refresh");
      await checkStyles(page, "#refresh", { color: SUN });
    });
  });

  it("header heights follow the window height", async () => {
    for (const [height, expected] of [[490, "58px"], [640, "70.4px"], [900, "85px"]]) {
      await withPage({ ...install(), viewport: { width: 1000, height } }, async ({ page }) => {
        await checkStyles(page, "header", { height: expected });
      });
    }
  });

  it("the refresh button dims while disabled and does not light up on hover", async () => {
    await withPage({}, async ({ page }) => {
      await checkStyles(page, "#refresh", { opacity: "0.65", cursor: "default" });
      await page.hover("#refresh");
      await checkStyles(page, "#refresh", { color: TEXT });
    });
  });

  it("the Russian brand uses the interface face", async () => {
    await withPage({ ...install(), storage: { language: "ru" } }, async ({ page }) => {
      await checkStyles(page, "#brand", { "font-family": '"Segoe UI", system-ui, sans-serif', "font-weight": "700", "font-size": "16px" });
      await checkStyles(page, "#refreshLabel", { "font-family": '"Segoe UI", system-ui, sans-serif' });
    });
  });

  it("title section", async () => {
    await withPage(install(), async ({ page }) => {
      await checkStyles(page, ".title", { "padding-top": "20px", "padding-bottom": "30px", "justify-content": "center" });
      await checkStyles(page, "#alpha", {
        "text-transform": "uppercase",
        "font-weight": "700",
        "font-size": "12px",
        "letter-spacing": "1.92px",
        color: SUN,
        "column-gap": "11px",
      });
      await checkStyles(page, "#alpha", { width: "34px", height: "2px", "background-color": SUN }, "::before");
      const bar = await page.evaluate(() => getComputedStyle(document.getElementById("alpha"), "::before").content);
      assert.equal(bar, '""');
      await checkStyles(page, "h1", {
        "font-weight": "400",
        "font-size": "96px",
        "line-height": "99.84px",
        "letter-spacing": "-1.44px",
        "text-transform": "uppercase",
        "margin-top": "18px",
        "margin-bottom": "20px",
        color: TEXT,
      });
      await checkStyles(page, "h1 span", { display: "block", color: SUN });
      await checkStyles(page, ".meta", { color: "#fff", "font-weight": "500", "text-shadow": "#051423 0px 1px 5px", "column-gap": "13px" });
      await checkStyles(page, ".meta .dot", { width: "4px", height: "4px", "border-top-left-radius": "50%", "background-color": SUN });
      const dots = await page.evaluate(() => Array.from(document.querySelector(".meta").children, (c) => c.className || c.id || c.textContent));
      assert.deepEqual(dots, ["genre", "dot", "players", "dot", "18+"]);
      // The title block sits in the middle of the space between the header and the footer.
      const header = await box(page, "header");
      const main = await box(page, "main");
      const alpha = await box(page, "#alpha");
      const meta = await box(page, ".meta");
      const above = alpha.top - header.bottom - 20;
      const below = main.bottom - meta.bottom - 30;
      near(above, below, "vertical centring", 1);
    });
  });

  it("the heading is the smaller of 10vw and 15vh", async () => {
    for (const [viewport, size] of [[{ width: 1000, height: 640 }, "96px"], [{ width: 800, height: 900 }, "80px"]]) {
      await withPage({ ...install(), viewport }, async ({ page }) => {
        await checkStyles(page, "h1", { "font-size": size });
      });
    }
  });

  it("footer", async () => {
    await withPage(install({ error: { en: "Network", ru: "Сеть" } }), async ({ page }) => {
      await checkStyles(page, "footer", {
        display: "flex",
        "flex-wrap": "wrap",
        "row-gap": "16px",
        "column-gap": "30px",
        "padding-top": "28.8px",
        "padding-bottom": "28.8px",
        "border-top": "1px solid #405463",
        position: "relative",
      });
      await checkStyles(page, "#error", {
        "max-height": "60px",
        "overflow-y": "auto",
        "font-size": "14px",
        color: "#ffb79b",
        "overflow-wrap": "anywhere",
      });
      const footer = await box(page, "footer");
      const error = await box(page, "#error");
      const action = await box(page, "#action");
      near(error.width, footer.width - 100, "error line spans the footer");
      assert.ok(error.bottom <= action.top - 15.9, "error line on its own row above the button");
    });
  });

  it("action button, enabled, hovered, pressed and disabled", async () => {
    await withPage(install(), async ({ page }) => {
      await checkStyles(page, "#action", {
        height: "64px",
        width: "240px",
        "border-top-left-radius": "4px",
        "background-color": SUN,
        color: "#101923",
        "font-weight": "700",
        "font-size": "20px",
        "justify-content": "center",
        "align-items": "center",
        cursor: "pointer",
      });
      await checkStyles(page, "#install", { width: "25px", "stroke-width": "2px", stroke: "#101923", fill: "none" });
      await page.hover("#action");
      await checkStyles(page, "#action", { "background-color": "#ffc96a" });
      await page.mouse.down();
      await checkStyles(page, "#action", { transform: "matrix(1, 0, 0, 1, 0, 1)" });
      await page.mouse.up();
      // The press was an Install: the button is now disabled.
      await checkStyles(page, "#action", {
        "background-color": "#263a4d",
        color: "#dfeaf3",
        "font-size": "17px",
        transform: "none",
        cursor: "default",
      });
      await page.hover("#action");
      await checkStyles(page, "#action", { "background-color": "#263a4d" });
    });
  });

  it("the play icon is a filled triangle one em wide", async () => {
    await withPage(playable, async ({ page }) => {
      await checkStyles(page, "#play", { width: "20px", fill: "#101923" });
      await checkStyles(page, "#refresh .icon", { width: "17.5px", "stroke-width": "2px" });
    });
  });

  it("action button sizes follow the window", async () => {
    await withPage({ ...install(), viewport: { width: 740, height: 490 } }, async ({ page }) => {
      await checkStyles(page, "#action", { height: "54px", width: "196px", "font-size": "18px" });
    });
    await withPage({ ...install(), viewport: { width: 1400, height: 900 } }, async ({ page }) => {
      await checkStyles(page, "#action", { height: "74px", width: "300px", "font-size": "23px" });
    });
  });

  it("information block and build label", async () => {
    await withPage(install(), async ({ page }) => {
      await checkStyles(page, ".info", { "flex-grow": "1", "flex-shrink": "1", "min-width": "0px" });
      await checkStyles(page, "#status", { "font-size": "16px", "font-weight": "600" });
      await checkStyles(page, ".line", { "margin-top": "6px", "font-size": "13px", color: "#adc1d2", "column-gap": "12px" });
      await checkStyles(page, "#detail", { "white-space": "nowrap", "text-overflow": "ellipsis", "overflow-x": "hidden" });
      await checkStyles(page, "#choose", { "font-size": "13px", color: SUN, "text-decoration-line": "none", "font-weight": "600" });
      await page.hover("#choose");
      await checkStyles(page, "#choose", { "text-decoration-line": "underline" });
      await checkStyles(page, "#countChoice", { "margin-top": "8px", "font-size": "13px", color: "#c5d5e0", "column-gap": "7px", cursor: "pointer" });
      await checkStyles(page, "#countInstall", { "accent-color": SUN });
      await checkStyles(page, "#version", {
        "font-size": "12px",
        color: "#adc1d2",
        "font-variant-numeric": "tabular-nums",
        "text-align": "right",
        "white-space": "pre-line",
      });
      const version = await box(page, "#version");
      near(version.height, 2 * 12 * 1.45, "build label on two lines", 1);
      const footer = await box(page, "footer");
      near(version.right, footer.right - 50, "build label at the right", 0.5);
    });
  });

  it("buttons in general", async () => {
    await withPage(install(), async ({ page }) => {
      for (const selector of ["#refresh", "#choose", '#languages button[lang="en"]']) {
        await checkStyles(page, selector, {
          "background-color": "transparent",
          "border-top-width": "0px",
          "border-left-width": "0px",
          cursor: "pointer",
        });
      }
      await checkStyles(page, "#choose", { "padding-top": "0px", "padding-left": "0px" });
      await checkStyles(page, "#refresh", { "padding-left": "0px", "font-weight": "600", "font-size": "14px", "font-family": '"Segoe UI", system-ui, sans-serif' });
      await page.click('#languages button[lang="en"]');
      await checkStyles(page, '#languages button[lang="en"]', { "outline-style": "none" });
      await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => document.activeElement.id || document.activeElement.lang);
      assert.equal(focused, "ru");
      await checkStyles(page, '#languages button[lang="ru"]', {
        "outline-style": "solid",
        "outline-width": "2px",
        "outline-color": "#fff",
        "outline-offset": "4px",
      });
    });
  });

  it("progress bar over the footer's top border", async () => {
    await withPage({}, async ({ page, bridge }) => {
      await bridge.send(0, { phase: "download", done: 1, total: 2, downloaded: 1 });
      await checkStyles(page, "#progress", { appearance: "none", "border-top-width": "0px", "background-color": "#374758" });
      const footer = await box(page, "footer");
      const bar = await box(page, "#progress");
      assert.deepEqual(bar, { ...footer, top: footer.top - 3, bottom: footer.top + 1, height: 4 });
      const shot = decodePng(await page.screenshot());
      const row = Math.round(footer.top);
      assert.deepEqual(shot.at(100, row), [0xff, 0xb1, 0x3e], "filled part");
      assert.deepEqual(shot.at(900, row), [0x37, 0x47, 0x58], "track");
    });
  });

  it("a long game folder path stays on one line with an ellipsis and a tooltip", async () => {
    const path = `/home/player/${"very-long-folder-name/".repeat(20)}Orvel Vesk`;
    await withPage({ script: { synchronize: [{ resolve: launcherState({ path, available: 1, size: 1 }) }] } }, async ({ page, view }) => {
      const v = await view();
      assert.equal(v.detail, path);
      assert.equal(v.detailTitle, path);
      const metrics = await page.evaluate(() => {
        const d = document.getElementById("detail");
        return { scroll: d.scrollWidth, client: d.clientWidth, height: d.getBoundingClientRect().height };
      });
      assert.ok(metrics.scroll > metrics.client, "text is cut");
      assert.ok(metrics.height < 13 * 1.45 * 1.5, "one line");
      const choose = await box(page, "#choose");
      const version = await box(page, "#version");
      assert.ok(choose.right <= version.left, "the change button stays beside it");
      const footer = await box(page, "footer");
      near(footer.bottom, 640, "footer in place");
    });
  });

  for (const viewport of [{ width: 1000, height: 640 }, { width: 740, height: 490 }]) {
    it(`a long error scrolls inside its line at ${viewport.width} x ${viewport.height}`, async () => {
      const error = { en: `${"The download server answered with something unexpected. ".repeat(30)}${"x".repeat(400)}`, ru: "Ошибка" };
      await withPage({ viewport, script: { synchronize: [{ resolve: launcherState({ available: 1, size: 1, error }) }] } }, async ({ page }) => {
        const metrics = await page.evaluate(() => {
          const e = document.getElementById("error");
          return { height: e.clientHeight, scrollHeight: e.scrollHeight, scrollWidth: e.scrollWidth, clientWidth: e.clientWidth };
        });
        assert.ok(metrics.height <= 60, `error line ${metrics.height}px high`);
        assert.ok(metrics.scrollHeight > 60, "error text scrolls");
        assert.ok(metrics.scrollWidth <= metrics.clientWidth, "long words break");
        const footer = await box(page, "footer");
        assert.ok(footer.bottom <= viewport.height + 0.01, "footer stays in the window");
        const page_ = await page.evaluate(() => ({ h: document.documentElement.scrollHeight, w: document.documentElement.scrollWidth }));
        assert.deepEqual(page_, { h: viewport.height, w: viewport.width });
      });
    });
  }

  const heights = [
    { height: 490, small: true },
    { height: 549, small: true },
    { height: 550, small: false },
  ];
  for (const { height, small } of heights) {
    it(`window ${height}px high uses the ${small ? "short" : "normal"} title`, async () => {
      await withPage({ ...install({ error: { en: "Network", ru: "Сеть" } }), viewport: { width: 740, height } }, async ({ page }) => {
        const fontSize = small ? `${(height * 12) / 100}px` : `${Math.min(74, (height * 15) / 100)}px`;
        await checkStyles(page, "h1", small ? { "font-size": fontSize, "margin-top": "10px", "margin-bottom": "10px" } : { "font-size": fontSize, "margin-top": "18px", "margin-bottom": "20px" });
        await checkStyles(page, ".title", small ? { "padding-top": "12px", "padding-bottom": "12px" } : { "padding-top": "20px", "padding-bottom": "30px" });
        const footer = await box(page, "footer");
        near(footer.bottom, height, "footer fully visible", 0.01);
        const size = await page.evaluate(() => ({ h: document.documentElement.scrollHeight, w: document.documentElement.scrollWidth }));
        assert.deepEqual(size, { h: height, w: 740 });
      });
    });
  }
});
