// Languages, stored language, every text in both languages, sizes and percentages, and the
// page's markup as it stands before its script runs.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { launcherState, pageSuite } from "./harness.mjs";

const NBSP = "\u00a0";

const CHROME = {
  en: {
    group: "Language",
    brand: "Launcher",
    refresh: "Check for updates",
    alpha: "Free alpha",
    genre: "Co-op shooter",
    players: "1–4 players",
    change: "Change",
    countText: "Report successful installation (platform only)",
    countTooltip: "Optional. Send a one-time count via Cloudflare without a player ID. This does not enable game analytics.",
  },
  ru: {
    group: "Язык",
    brand: "Лаунчер",
    refresh: "Проверить обновления",
    alpha: "Бесплатная альфа",
    genre: "Кооперативный шутер",
    players: "1–4 игрока",
    change: "Изменить",
    countText: "Сообщить об установке (только платформа)",
    countTooltip: "По желанию. Один запрос через Cloudflare без ID игрока. Не включает игровую аналитику.",
  },
};

function readChrome() {
  const $ = (id) => document.getElementById(id);
  return {
    group: $("languages").getAttribute("aria-label"),
    brand: $("brand").textContent,
    refresh: $("refreshLabel").textContent,
    alpha: $("alpha").textContent,
    genre: $("genre").textContent,
    players: $("players").textContent,
    change: $("choose").textContent,
    countText: $("countLabel").textContent,
    countTooltip: $("countChoice").title,
  };
}

describe("launcher page texts", () => {
  const withPage = pageSuite();

  const storedCases = [
    { stored: null, lang: "en" },
    { stored: "ru", lang: "ru" },
    { stored: "en", lang: "en" },
    { stored: "RU", lang: "en" },
    { stored: "ru ", lang: "en" },
    { stored: "de", lang: "en" },
  ];

  for (const { stored, lang } of storedCases) {
    it(`stored language ${JSON.stringify(stored)} starts in ${lang}`, async () => {
      await withPage({ storage: stored === null ? null : { language: stored } }, async (p) => {
        const v = await p.view();
        assert.equal(v.lang, lang);
        assert.deepEqual(v.pressed, { en: String(lang === "en"), ru: String(lang === "ru") });
        assert.deepEqual(await p.page.evaluate(readChrome), CHROME[lang]);
        assert.equal(v.label, lang === "ru" ? "Проверка…" : "Checking…");
        assert.equal(v.status, lang === "ru" ? "Проверяем обновления…" : "Checking for updates…");
      });
    });
  }

  it("pressing RU and EN relocalises, stores the choice, and a reload keeps it", async () => {
    await withPage({}, async (p) => {
      await p.page.click('#languages button[lang="ru"]');
      let v = await p.view();
      assert.equal(v.lang, "ru");
      assert.deepEqual(v.pressed, { en: "false", ru: "true" });
      assert.deepEqual(await p.page.evaluate(readChrome), CHROME.ru);
      assert.equal(await p.page.evaluate(() => localStorage.getItem("language")), "ru");

      await p.page.reload();
      v = await p.view();
      assert.equal(v.lang, "ru");
      assert.equal(v.label, "Проверка…");

      await p.page.click('#languages button[lang="en"]');
      assert.equal(await p.page.evaluate(() => localStorage.getItem("language")), "en");
      assert.deepEqual(await p.page.evaluate(readChrome), CHROME.en);
      await p.page.reload();
      assert.equal((await p.view()).lang, "en");
    });
  });

  it("storage that cannot be read or written counts as empty and switching still works", async () => {
    await withPage({ storageFails: true }, async (p) => {
      assert.equal((await p.view()).lang, "en");
      await p.page.click('#languages button[lang="ru"]');
      const v = await p.view();
      assert.equal(v.lang, "ru");
      assert.equal(v.label, "Проверка…");
      assert.deepEqual(await p.page.evaluate(readChrome), CHROME.ru);
    });
  });

  // Every ready, busy and progress rendering in both languages.
  const screens = [
    {
      name: "Play",
      state: launcherState({ installed: 42 }),
      en: { label: "Play", status: "Ready to play", version: "Build\n42" },
      ru: { label: "Играть", status: "Игра готова к запуску", version: "Сборка\n42" },
    },
    {
      name: "Play with an error",
      state: launcherState({ installed: 42, error: { en: "Check failed", ru: "Проверка не удалась" } }),
      en: { label: "Play", status: "Installed version available", error: "Check failed" },
      ru: { label: "Играть", status: "Доступна установленная версия", error: "Проверка не удалась" },
    },
    {
      name: "Install",
      state: launcherState({ available: 43, size: 12_345_678_901, unpacked: 1_000_000_000 }),
      en: { label: "Install", status: "Download: 12,346 MB · Disk space: 13,346 MB", chooseText: "Change" },
      ru: { label: "Установить", status: `Загрузка: 12${NBSP}346 МБ · На диске: 13${NBSP}346 МБ`, chooseText: "Изменить" },
    },
    {
      name: "Resume",
      state: launcherState({ available: 43, size: 1, unpacked: 0, error: { en: "Network", ru: "Сеть" } }),
      en: { label: "Resume", status: "Download: 1 MB · Disk space: 1 MB", error: "Network" },
      ru: { label: "Продолжить", status: "Загрузка: 1 МБ · На диске: 1 МБ", error: "Сеть" },
    },
    {
      name: "Retry",
      state: launcherState({}),
      en: { label: "Retry", status: "Could not check the game version", version: "" },
      ru: { label: "Повторить", status: "Не удалось проверить версию", version: "" },
    },
  ];

  for (const { name, state, en, ru } of screens) {
    for (const [lang, expected] of [["en", en], ["ru", ru]]) {
      it(`ready screen ${name} in ${lang}`, async () => {
        await withPage({ storage: { language: lang }, script: { synchronize: [{ resolve: state }] } }, async (p) => {
          await p.settled();
          const v = await p.view();
          for (const [key, value] of Object.entries(expected)) assert.equal(v[key], value, key);
        });
      });
    }
  }

  const busyScreens = [
    {
      name: "playing",
      state: launcherState({ installed: 1 }),
      control: "#action",
      en: { label: "In game", status: "Game running" },
      ru: { label: "В игре", status: "Игра запущена" },
    },
    {
      name: "choosing",
      state: launcherState({ available: 1, size: 1 }),
      control: "#choose",
      en: { label: "Choosing folder…", status: "Choose a folder" },
      ru: { label: "Выбор папки…", status: "Выберите папку" },
    },
  ];

  for (const { name, state, control, en, ru } of busyScreens) {
    for (const [lang, expected] of [["en", en], ["ru", ru]]) {
      it(`busy screen ${name} in ${lang}`, async () => {
        await withPage({ storage: { language: lang }, script: { synchronize: [{ resolve: state }] } }, async (p) => {
          await p.settled();
          await p.page.click(control);
          await p.bridge.waitForCalls(2);
          const v = await p.view();
          assert.equal(v.label, expected.label);
          assert.equal(v.status, expected.status);
        });
      });
    }
  }

  const progressScreens = [
    {
      update: { phase: "download", done: 1_500_000, total: 3_000_000, downloaded: 1_000_000 },
      en: { label: "50%", status: "Preparing the game", detail: "2 MB of 3 MB · Downloaded: 1 MB" },
      ru: { label: "50%", status: "Подготовка игры", detail: "2 МБ из 3 МБ · Загружено: 1 МБ" },
    },
    {
      update: { phase: "extract", done: 0, total: 3_000_000, downloaded: 0 },
      en: { label: "Installing…", status: "Unpacking the game…", detail: "0 MB of 3 MB" },
      ru: { label: "Установка…", status: "Распаковываем игру…", detail: "0 МБ из 3 МБ" },
    },
    {
      update: { phase: "launcher", done: 1, total: 3_000_000, downloaded: 1 },
      en: { label: "0%", status: "Updating launcher…", detail: "1 MB of 3 MB" },
      ru: { label: "0%", status: "Обновление лаунчера…", detail: "1 МБ из 3 МБ" },
    },
    {
      update: { phase: "launcher", done: 3_000_000, total: 3_000_000, downloaded: 3_000_000 },
      en: { label: "100%", status: "Restarting launcher…", detail: "3 MB of 3 MB" },
      ru: { label: "100%", status: "Перезапуск лаунчера…", detail: "3 МБ из 3 МБ" },
    },
  ];

  for (const { update, en, ru } of progressScreens) {
    for (const [lang, expected] of [["en", en], ["ru", ru]]) {
      it(`progress ${update.phase} ${update.done}/${update.total} during an install in ${lang}`, async () => {
        await withPage({ storage: { language: lang }, script: { synchronize: [{ resolve: launcherState({ available: 1, size: 3_000_000 }) }] } }, async (p) => {
          await p.settled();
          await p.page.click("#action");
          await p.bridge.waitForCalls(2);
          await p.bridge.send(1, update);
          const v = await p.view();
          assert.deepEqual({ label: v.label, status: v.status, detail: v.detail }, expected);
        });
      });
    }
  }

  it("an update during a check reads Обновление игры in Russian", async () => {
    await withPage({ storage: { language: "ru" } }, async (p) => {
      await p.bridge.waitForCalls(1);
      await p.bridge.send(0, { phase: "download", done: 1, total: 4, downloaded: 0 });
      const v = await p.view();
      assert.equal(v.status, "Обновление игры");
      assert.equal(v.detail, "1 МБ из 1 МБ · Загружено: 0 МБ");
    });
  });

  // Sizes through the Install screen: the download size, and size plus unpacked on the disk.
  const sizes = [
    { bytes: 0, en: "0 MB", ru: "0 МБ" },
    { bytes: 1, en: "1 MB", ru: "1 МБ" },
    { bytes: 999_999, en: "1 MB", ru: "1 МБ" },
    { bytes: 1_000_000, en: "1 MB", ru: "1 МБ" },
    { bytes: 1_000_001, en: "2 MB", ru: "2 МБ" },
    { bytes: 999_000_000, en: "999 MB", ru: "999 МБ" },
    { bytes: 999_000_001, en: "1,000 MB", ru: `1${NBSP}000 МБ` },
    { bytes: 1_234_567_890_123, en: "1,234,568 MB", ru: `1${NBSP}234${NBSP}568 МБ` },
    { bytes: 2 ** 38 - 1, en: "274,878 MB", ru: `274${NBSP}878 МБ` },
  ];

  for (const lang of ["en", "ru"]) {
    it(`sizes are whole megabytes rounded up with ${lang} grouping`, async () => {
      const script = { synchronize: sizes.map(({ bytes }) => ({ resolve: launcherState({ available: 1, size: bytes, unpacked: 0 }) })) };
      await withPage({ storage: { language: lang }, script }, async (p) => {
        const [source, disk] = lang === "ru" ? ["Загрузка", "На диске"] : ["Download", "Disk space"];
        for (const [index, expected] of sizes.entries()) {
          if (index > 0) await p.page.click("#refresh");
          await p.settled();
          const shown = expected[lang];
          assert.equal((await p.view()).status, `${source}: ${shown} · ${disk}: ${shown}`, `${expected.bytes} bytes`);
        }
      });
    });
  }

  it("the disk figure rounds the sum of archive and unpacked size", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ available: 1, size: 500_000, unpacked: 500_001 }) }] } }, async (p) => {
      await p.settled();
      assert.equal((await p.view()).status, "Download: 1 MB · Disk space: 2 MB");
    });
  });

  const percents = [
    { done: 0, total: 7, label: "0%" },
    { done: 29, total: 100, label: "29%" },
    { done: 57, total: 100, label: "57%" },
    { done: 999, total: 1000, label: "99%" },
    { done: 274_877_906_943, total: 274_877_906_944, label: "99%" },
    { done: 7, total: 7, label: "100%" },
  ];

  it("percentages are the floor of done over total", async () => {
    await withPage({}, async (p) => {
      await p.bridge.waitForCalls(1);
      for (const { done, total, label } of percents) {
        await p.bridge.send(0, { phase: "download", done, total, downloaded: 0 });
        const v = await p.view();
        assert.equal(v.label, label, `${done}/${total}`);
        assert.equal(v.progress, done / total);
      }
    });
  });

  it("an empty phase counts as complete instead of showing NaN", async () => {
    await withPage({}, async (p) => {
      await p.bridge.waitForCalls(1);
      await p.bridge.send(0, { phase: "launcher", done: 0, total: 0, downloaded: 0 });
      const v = await p.view();
      assert.equal(v.label, "100%");
      assert.equal(v.progress, 1);
      assert.equal(v.status, "Restarting launcher…");
    });
  });

  it("the markup before the script runs", async () => {
    await withPage({ javaScriptEnabled: false, bridge: false }, async ({ page }) => {
      const markup = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const ids = Array.from(document.querySelectorAll("[id]"), (e) => e.id);
        return {
          title: document.title,
          lang: document.documentElement.lang,
          ids,
          headerFirst: document.querySelector("header").firstElementChild.tagName.toLowerCase(),
          emblemHidden: document.querySelector("header > svg").getAttribute("aria-hidden"),
          brand: $("brand").textContent,
          refreshDisabled: $("refresh").disabled,
          refreshLabel: $("refreshLabel").textContent,
          refreshIcon: $("refresh").querySelector("svg") !== null,
          group: [$("languages").getAttribute("role"), $("languages").getAttribute("aria-label")],
          languageButtons: Array.from($("languages").children, (e) => [
            e.tagName.toLowerCase(),
            e.getAttribute("lang"),
            e.getAttribute("aria-label"),
            e.getAttribute("aria-pressed"),
            e.getAttribute("aria-hidden"),
            e.textContent,
          ]),
          alpha: $("alpha").textContent,
          heading: Array.from(document.querySelector("h1").childNodes, (n) => [n.nodeName, n.textContent.trim()]),
          meta: document.querySelector("#genre").parentElement.textContent.replace(/\s+/g, " ").trim(),
          error: [$("error").hidden, $("error").getAttribute("role"), $("error").textContent],
          progress: [$("progress").tagName.toLowerCase(), $("progress").max, $("progress").hidden],
          action: [$("action").disabled, $("install").hasAttribute("hidden"), $("play").hasAttribute("hidden"), $("label").textContent],
          actionHolds: ["install", "play", "label"].map((id) => $("action").contains($(id))),
          status: [$("status").textContent, $("status").getAttribute("role"), $("status").getAttribute("aria-live")],
          detail: $("detail").textContent,
          choose: [$("choose").hidden, $("choose").textContent],
          count: [$("countChoice").hidden, $("countInstall").type, $("countInstall").checked, $("countLabel").textContent],
          countHolds: $("countChoice").contains($("countInstall")) && $("countChoice").contains($("countLabel")),
          version: $("version").textContent,
          scripts: Array.from(document.scripts, (s) => [s.getAttribute("src"), s.textContent]),
          inlineStyles: document.querySelectorAll("[style], style").length,
        };
      });
      assert.deepEqual(markup, {
        title: "Orvel Vesk Launcher",
        lang: "en",
        ids: [
          "brand", "refresh", "refreshLabel", "languages", "alpha", "genre", "players", "error", "progress",
          "action", "install", "play", "label", "status", "detail", "choose", "countChoice", "countInstall",
          "countLabel", "version",
        ],
        headerFirst: "svg",
        emblemHidden: "true",
        brand: "Launcher",
        refreshDisabled: true,
        refreshLabel: "Check for updates",
        refreshIcon: true,
        group: ["group", "Language"],
        languageButtons: [
          ["button", "en", "English", "true", null, "EN"],
          ["span", null, null, null, "true", "/"],
          ["button", "ru", "Русский", "false", null, "RU"],
        ],
        alpha: "Free alpha",
        heading: [["#text", "Orvel"], ["SPAN", "Vesk"]],
        meta: "Co-op shooter 1–4 players 18+",
        error: [true, "alert", ""],
        progress: ["progress", 1, true],
        action: [true, true, true, "Checking…"],
        actionHolds: [true, true, true],
        status: ["Checking for updates…", "status", "polite"],
        detail: "",
        choose: [true, "Change"],
        count: [true, "checkbox", false, "Report successful installation (platform only)"],
        countHolds: true,
        version: "",
        scripts: [["launcher.js", ""]],
        inlineStyles: 0,
      });
    });
  });
});
