// Modes, controls and the command flows of the page, against a scripted window.vesk.

import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { launcherState, pageSuite } from "./harness.mjs";

const PATH = "/home/player/Games/Orvel Vesk";
const CHECK_FAILED = { en: "Could not reach the download server", ru: "Сервер загрузки недоступен" };
const LOCKED = { en: "The game is already running or installing.", ru: "Уже идёт установка или игра запущена." };

const CHECKING = {
  label: "Checking…",
  actionDisabled: true,
  refreshDisabled: true,
  playIcon: false,
  installIcon: false,
  status: "Checking for updates…",
  detail: "",
  detailTitle: "",
  choose: false,
  count: false,
  error: null,
  progress: null,
};

function pick(view, expected) {
  return Object.fromEntries(Object.keys(expected).map((key) => [key, view[key]]));
}

describe("launcher page modes", () => {
  const withPage = pageSuite();

  it("checks for updates at load with every control disabled", async () => {
    await withPage({}, async ({ bridge, view }) => {
      const calls = await bridge.waitForCalls(1);
      assert.deepEqual(calls, [
        {
          command: "synchronize",
          args: { requested: false, manual: false, countInstall: false, channel: { channel: 0 } },
          argsType: "object",
        },
      ]);
      const v = await view();
      assert.deepEqual(pick(v, CHECKING), CHECKING);
      assert.equal(v.version, "");
      assert.equal(v.versionTitle, "");
    });
  });

  const readyCases = [
    {
      name: "installed build offers Play",
      state: launcherState({ installed: 20261201 }),
      expect: {
        label: "Play",
        playIcon: true,
        installIcon: false,
        status: "Ready to play",
        detail: PATH,
        detailTitle: PATH,
        choose: false,
        count: false,
        error: null,
        version: "Build\n20261201",
        versionTitle: "Launcher 20261215133000",
      },
    },
    {
      name: "installed build with an error still offers Play",
      state: launcherState({ installed: 20261201, error: CHECK_FAILED }),
      expect: { label: "Play", playIcon: true, status: "Installed version available", error: CHECK_FAILED.en, choose: false },
    },
    {
      name: "installed and available: the installed number on the build label, and Play",
      state: launcherState({ installed: 20261201, available: 20261210, size: 5_000_000, unpacked: 9_000_000 }),
      expect: { label: "Play", playIcon: true, status: "Ready to play", version: "Build\n20261201", choose: false, count: false },
    },
    {
      name: "available build offers Install with sizes",
      state: launcherState({ available: 20261210, size: 1_500_000, unpacked: 3_000_001 }),
      expect: {
        label: "Install",
        playIcon: false,
        installIcon: true,
        status: "Download: 2 MB · Disk space: 5 MB",
        detail: PATH,
        choose: true,
        count: true,
        error: null,
        version: "Build\n20261210",
      },
    },
    {
      name: "available build with an error offers Resume and shows the error",
      state: launcherState({ available: 20261210, size: 2_000_000, unpacked: 0, error: CHECK_FAILED }),
      expect: { label: "Resume", installIcon: true, status: "Download: 2 MB · Disk space: 2 MB", error: CHECK_FAILED.en, choose: true, count: true },
    },
    {
      name: "nothing known offers Retry",
      state: launcherState({ error: CHECK_FAILED }),
      expect: {
        label: "Retry",
        playIcon: false,
        installIcon: false,
        status: "Could not check the game version",
        detail: PATH,
        choose: false,
        count: false,
        error: CHECK_FAILED.en,
        version: "",
        versionTitle: "Launcher 20261215133000",
      },
    },
  ];

  for (const { name, state, expect } of readyCases) {
    it(`ready: ${name}`, async () => {
      await withPage({ script: { synchronize: [{ resolve: state }] } }, async ({ view, settled }) => {
        await settled();
        const v = await view();
        assert.equal(v.actionDisabled, false);
        assert.equal(v.refreshDisabled, false);
        assert.equal(v.progress, null);
        assert.deepEqual(pick(v, expect), expect);
      });
    });
  }

  it("a rejected check forgets the state: Retry, the rejection, empty build label and detail", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ installed: 7 }) }, { reject: LOCKED }] } }, async (p) => {
      await p.settled();
      assert.equal((await p.view()).label, "Play");
      await p.page.click("#refresh");
      await p.settled();
      const v = await p.view();
      assert.deepEqual(
        pick(v, { label: 0, status: 0, detail: 0, detailTitle: 0, error: 0, version: 0, versionTitle: 0, actionDisabled: 0 }),
        {
          label: "Retry",
          status: "Could not check the game version",
          detail: "",
          detailTitle: "",
          error: LOCKED.en,
          version: "",
          versionTitle: "",
          actionDisabled: false,
        },
      );
    });
  });

  it("Retry checks again without a request and hides the old error while checking", async () => {
    await withPage({ script: { synchronize: [{ reject: CHECK_FAILED }] } }, async (p) => {
      await p.settled();
      assert.equal((await p.view()).label, "Retry");
      await p.page.click("#action");
      const calls = await p.bridge.waitForCalls(2);
      assert.deepEqual(calls[1].args, { requested: false, manual: false, countInstall: false, channel: { channel: 1 } });
      assert.deepEqual(pick(await p.view(), CHECKING), CHECKING);
      await p.bridge.answer(1, launcherState({ available: 3, size: 1, unpacked: 1 }));
      const v = await p.view();
      assert.equal(v.label, "Install");
      assert.equal(v.error, null);
    });
  });

  it("the refresh button checks with manual set", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ installed: 5 }) }] } }, async (p) => {
      await p.settled();
      await p.page.click("#refresh");
      const calls = await p.bridge.waitForCalls(2);
      assert.deepEqual(calls[1].args, { requested: false, manual: true, countInstall: false, channel: { channel: 1 } });
      const v = await p.view();
      assert.equal(v.label, "Checking…");
      assert.equal(v.refreshDisabled, true);
    });
  });

  const installCases = [
    { name: "Install with the count option ticked", state: launcherState({ available: 9, size: 10 }), tick: true, requested: true, countInstall: true },
    { name: "Install with the count option left alone", state: launcherState({ available: 9, size: 10 }), tick: false, requested: true, countInstall: false },
    { name: "Resume with the count option ticked", state: launcherState({ available: 9, size: 10, error: CHECK_FAILED }), tick: true, requested: true, countInstall: true },
  ];

  for (const { name, state, tick, requested, countInstall } of installCases) {
    it(`action: ${name}`, async () => {
      await withPage({ script: { synchronize: [{ resolve: state }] } }, async (p) => {
        await p.settled();
        if (tick) await p.page.click("#countLabel");
        assert.equal(await p.page.isChecked("#countInstall"), tick);
        await p.page.click("#action");
        const calls = await p.bridge.waitForCalls(2);
        assert.deepEqual(calls[1].args, { requested, manual: false, countInstall, channel: { channel: 1 } });
        // Mode "install" without progress yet looks like a check, with the controls locked.
        assert.deepEqual(pick(await p.view(), CHECKING), CHECKING);
      });
    });
  }

  it("a ticked count option is not sent on a plain check", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ available: 9, size: 10 }) }] } }, async (p) => {
      await p.settled();
      await p.page.click("#countInstall");
      await p.page.click("#refresh");
      const calls = await p.bridge.waitForCalls(2);
      assert.equal(calls[1].args.countInstall, false);
      assert.equal(calls[1].args.requested, false);
    });
  });

  it("an install shows the three progress phases and ends in Play", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ available: 9, size: 1_000_000_000, unpacked: 2_500_000_000 }) }] } }, async (p) => {
      await p.settled();
      await p.page.click("#action");
      await p.bridge.waitForCalls(2);

      await p.bridge.send(1, { phase: "download", done: 420_000_000, total: 1_000_000_000, downloaded: 100_000_000 });
      let v = await p.view();
      assert.deepEqual(pick(v, { label: 0, actionDisabled: 0, refreshDisabled: 0, playIcon: 0, installIcon: 0, status: 0, detail: 0, detailTitle: 0, progress: 0, choose: 0, count: 0 }), {
        label: "42%",
        actionDisabled: true,
        refreshDisabled: true,
        playIcon: false,
        installIcon: false,
        status: "Preparing the game",
        detail: "420 MB of 1,000 MB · Downloaded: 100 MB",
        detailTitle: "420 MB of 1,000 MB · Downloaded: 100 MB",
        progress: 0.42,
        choose: false,
        count: false,
      });

      await p.bridge.send(1, { phase: "extract", done: 1_250_000_001, total: 2_500_000_000, downloaded: 0 });
      v = await p.view();
      assert.deepEqual(pick(v, { label: 0, status: 0, detail: 0, progress: 0 }), {
        label: "Installing…",
        status: "Unpacking the game…",
        detail: "1,251 MB of 2,500 MB",
        progress: 1_250_000_001 / 2_500_000_000,
      });

      await p.bridge.answer(1, launcherState({ installed: 9, available: 9, size: 1_000_000_000, unpacked: 2_500_000_000 }));
      v = await p.view();
      assert.deepEqual(pick(v, { label: 0, playIcon: 0, status: 0, progress: 0, actionDisabled: 0 }), {
        label: "Play",
        playIcon: true,
        status: "Ready to play",
        progress: null,
        actionDisabled: false,
      });
    });
  });

  it("download progress during a check reads as an update", async () => {
    await withPage({}, async (p) => {
      await p.bridge.waitForCalls(1);
      await p.bridge.send(0, { phase: "download", done: 29, total: 100, downloaded: 29 });
      const v = await p.view();
      assert.equal(v.status, "Updating the game");
      assert.equal(v.label, "29%");
      assert.equal(v.detail, "1 MB of 1 MB · Downloaded: 1 MB");
    });
  });

  const launcherCases = [
    { done: 0, total: 8_000_000, label: "0%", status: "Updating launcher…", detail: "0 MB of 8 MB", progress: 0 },
    { done: 3_999_999, total: 8_000_000, label: "49%", status: "Updating launcher…", detail: "4 MB of 8 MB", progress: 3_999_999 / 8_000_000 },
    { done: 8_000_000, total: 8_000_000, label: "100%", status: "Restarting launcher…", detail: "8 MB of 8 MB", progress: 1 },
  ];

  for (const expected of launcherCases) {
    it(`launcher progress ${expected.done} of ${expected.total}`, async () => {
      await withPage({}, async (p) => {
        await p.bridge.waitForCalls(1);
        await p.bridge.send(0, { phase: "launcher", done: expected.done, total: expected.total, downloaded: expected.done });
        const v = await p.view();
        assert.deepEqual(pick(v, { label: 0, status: 0, detail: 0, progress: 0, actionDisabled: 0, playIcon: 0, installIcon: 0 }), {
          label: expected.label,
          status: expected.status,
          detail: expected.detail,
          progress: expected.progress,
          actionDisabled: true,
          playIcon: false,
          installIcon: false,
        });
      });
    });
  }

  it("progress arriving after the answer is ignored", async () => {
    await withPage({}, async (p) => {
      await p.bridge.waitForCalls(1);
      await p.bridge.send(0, { phase: "download", done: 1, total: 2, downloaded: 1 });
      assert.equal((await p.view()).progress, 0.5);
      await p.bridge.answer(0, launcherState({ installed: 4 }));
      const ready = await p.view();
      assert.equal(ready.progress, null);
      await p.bridge.send(0, { phase: "download", done: 2, total: 2, downloaded: 2 });
      assert.deepEqual(await p.view(), ready);
    });
  });

  it("progress of an earlier check does not leak into the next one", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ installed: 4 }) }] } }, async (p) => {
      await p.settled();
      await p.page.click("#refresh");
      await p.bridge.waitForCalls(2);
      await p.bridge.send(0, { phase: "launcher", done: 1, total: 2, downloaded: 1 });
      assert.deepEqual(pick(await p.view(), CHECKING), CHECKING);
      await p.bridge.send(1, { phase: "launcher", done: 1, total: 2, downloaded: 1 });
      assert.equal((await p.view()).status, "Updating launcher…");
    });
  });

  it("a rejected install keeps no progress and offers Retry", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ available: 2, size: 5 }) }] } }, async (p) => {
      await p.settled();
      await p.page.click("#action");
      await p.bridge.waitForCalls(2);
      await p.bridge.send(1, { phase: "download", done: 1, total: 5, downloaded: 1 });
      await p.bridge.fail(1, LOCKED);
      const v = await p.view();
      assert.deepEqual(pick(v, { label: 0, progress: 0, error: 0, version: 0 }), { label: "Retry", progress: null, error: LOCKED.en, version: "" });
    });
  });

  it("Play: the page waits in game, then offers Play again without a new check", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ installed: 11 }) }] } }, async (p) => {
      await p.settled();
      await p.page.click("#action");
      const calls = await p.bridge.waitForCalls(2);
      assert.equal(calls[1].command, "play");
      let v = await p.view();
      assert.deepEqual(pick(v, { label: 0, actionDisabled: 0, refreshDisabled: 0, playIcon: 0, status: 0, detail: 0, choose: 0 }), {
        label: "In game",
        actionDisabled: true,
        refreshDisabled: true,
        playIcon: false,
        status: "Game running",
        detail: PATH,
        choose: false,
      });
      await p.bridge.answer(1, null);
      v = await p.view();
      assert.deepEqual(pick(v, { label: 0, status: 0, error: 0, actionDisabled: 0 }), { label: "Play", status: "Ready to play", error: null, actionDisabled: false });
      assert.equal((await p.bridge.calls()).length, 2);
    });
  });

  it("a failed Play keeps the state and shows the error", async () => {
    const exit = { en: "The game exited with code 3", ru: "Игра завершилась с кодом 3" };
    await withPage({ script: { synchronize: [{ resolve: launcherState({ installed: 11 }) }], play: [{ reject: exit }] } }, async (p) => {
      await p.settled();
      await p.page.click("#action");
      await p.settled();
      const v = await p.view();
      assert.deepEqual(pick(v, { label: 0, status: 0, error: 0, version: 0 }), { label: "Play", status: "Ready to play", error: exit.en, version: "Build\n11" });
      assert.deepEqual((await p.bridge.calls()).map((c) => c.command), ["synchronize", "play"]);
    });
  });

  it("a failure takes precedence over the state's error, in either language", async () => {
    const exit = { en: "The game exited with code 3", ru: "Игра завершилась с кодом 3" };
    await withPage({ script: { synchronize: [{ resolve: launcherState({ installed: 11, error: CHECK_FAILED }) }], play: [{ reject: exit }] } }, async (p) => {
      await p.settled();
      assert.equal((await p.view()).error, CHECK_FAILED.en);
      await p.page.click("#action");
      await p.settled();
      assert.equal((await p.view()).error, exit.en);
      await p.page.click('#languages button[lang="ru"]');
      assert.equal((await p.view()).error, exit.ru);
      // A successful run clears the failure and the state's own error shows again.
      await p.page.click("#action");
      await p.bridge.waitForCalls(3);
      await p.bridge.answer(2, null);
      assert.equal((await p.view()).error, CHECK_FAILED.ru);
    });
  });

  const oddFailures = [
    { name: "a plain string", value: "socket closed", lang: "en", shown: "socket closed" },
    { name: "a text without the current language", value: { en: "English only" }, lang: "ru", shown: "[object Object]" },
    { name: "a text in the current language", value: { en: "English only" }, lang: "en", shown: "English only" },
    { name: "null", value: null, lang: "en", shown: "null" },
  ];

  for (const { name, value, lang, shown } of oddFailures) {
    it(`a rejection with ${name} is still shown`, async () => {
      await withPage({ storage: { language: lang }, script: { synchronize: [{ reject: value }] } }, async (p) => {
        await p.settled();
        const v = await p.view();
        assert.equal(v.error, shown);
        assert.equal(v.label, lang === "ru" ? "Повторить" : "Retry");
      });
    });
  }

  it("Change: choosing a folder, then a fresh check", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ available: 3, size: 1 }) }] } }, async (p) => {
      await p.settled();
      await p.page.click("#choose");
      let calls = await p.bridge.waitForCalls(2);
      assert.deepEqual(calls[1], { command: "choose_folder", args: { lang: "en" }, argsType: "object" });
      const v = await p.view();
      assert.deepEqual(pick(v, { label: 0, actionDisabled: 0, refreshDisabled: 0, status: 0, detail: 0, choose: 0, count: 0 }), {
        label: "Choosing folder…",
        actionDisabled: true,
        refreshDisabled: true,
        status: "Choose a folder",
        detail: PATH,
        choose: false,
        count: false,
      });
      await p.bridge.answer(1, null);
      calls = await p.bridge.waitForCalls(3);
      assert.deepEqual(calls[2].args, { requested: false, manual: false, countInstall: false, channel: { channel: 1 } });
      assert.deepEqual(pick(await p.view(), CHECKING), CHECKING);
      await p.bridge.answer(2, launcherState({ path: "/mnt/games/Orvel Vesk", available: 3, size: 1 }));
      assert.equal((await p.view()).detail, "/mnt/games/Orvel Vesk");
    });
  });

  it("Change in Russian passes the language, and a refusal returns to Install with the error", async () => {
    await withPage({ storage: { language: "ru" }, script: { synchronize: [{ resolve: launcherState({ available: 3, size: 1 }) }], choose_folder: [{ reject: LOCKED }] } }, async (p) => {
      await p.settled();
      await p.page.click("#choose");
      await p.settled();
      const calls = await p.bridge.calls();
      assert.deepEqual(calls.map((c) => c.command), ["synchronize", "choose_folder"]);
      assert.deepEqual(calls[1].args, { lang: "ru" });
      const v = await p.view();
      assert.deepEqual(pick(v, { label: 0, error: 0, choose: 0, count: 0, actionDisabled: 0 }), {
        label: "Установить",
        error: LOCKED.ru,
        choose: true,
        count: true,
        actionDisabled: false,
      });
    });
  });

  it("the language buttons work in every mode and rerender at once", async () => {
    await withPage({}, async (p) => {
      await p.bridge.waitForCalls(1);
      await p.page.click('#languages button[lang="ru"]');
      assert.deepEqual(pick(await p.view(), { label: 0, status: 0 }), { label: "Проверка…", status: "Проверяем обновления…" });
      await p.bridge.send(0, { phase: "download", done: 1_000_000_000, total: 2_000_000_000, downloaded: 1_000_000_000 });
      assert.equal((await p.view()).detail, "1\u00a0000 МБ из 2\u00a0000 МБ · Загружено: 1\u00a0000 МБ");
      await p.page.click('#languages button[lang="en"]');
      assert.equal((await p.view()).detail, "1,000 MB of 2,000 MB · Downloaded: 1,000 MB");
      assert.equal((await p.view()).status, "Updating the game");
    });
  });

  it("only one channel is made per check and each check gets its own", async () => {
    await withPage({ script: { synchronize: [{ resolve: launcherState({ installed: 1 }) }, { resolve: launcherState({ installed: 1 }) }] } }, async (p) => {
      await p.settled();
      assert.equal(await p.bridge.channelCount(), 1);
      await p.page.click("#refresh");
      await p.settled();
      assert.equal(await p.bridge.channelCount(), 2);
      const calls = await p.bridge.calls();
      assert.deepEqual(calls.map((c) => c.args.channel), [{ channel: 0 }, { channel: 1 }]);
    });
  });
});
