// Takes the page's screenshots for the documentation: the ready and the download states, in
// both languages, at the window's initial and minimum sizes.
//
//   node tests/page/screenshots.mjs [folder]      (default docs/screenshots)

import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { ROOT, launchBrowser, launcherState, openPage, startServer } from "./harness.mjs";

const folder = resolve(process.argv[2] ?? join(ROOT, "docs/screenshots"));
const SIZES = [
  { width: 1000, height: 640 },
  { width: 740, height: 490 },
];
const STATE = launcherState({
  path: "C:\\Users\\Player\\AppData\\Local\\Orvel Vesk",
  available: 20261210,
  size: 4_217_000_000,
  unpacked: 9_640_000_000,
});
const DOWNLOAD = { phase: "download", done: 1_771_140_000, total: 4_217_000_000, downloaded: 1_771_140_000 };

mkdirSync(folder, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();
try {
  for (const viewport of SIZES) {
    for (const lang of ["en", "ru"]) {
      const suffix = `${lang}-${viewport.width}x${viewport.height}.png`;
      const p = await openPage(browser, server, {
        viewport,
        storage: { language: lang },
        script: { synchronize: [{ resolve: STATE }] },
      });
      try {
        await p.settled();
        await p.page.evaluate(() => document.fonts.ready);
        await p.page.screenshot({ path: join(folder, `ready-${suffix}`) });
        await p.page.click("#action");
        await p.bridge.waitForCalls(2);
        await p.bridge.send(1, DOWNLOAD);
        await p.page.mouse.move(0, 0);
        await p.page.screenshot({ path: join(folder, `download-${suffix}`) });
        const problems = await p.problems();
        if (problems.length) throw new Error(problems.join("\n"));
      } finally {
        await p.close();
      }
    }
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`screenshots in ${folder}`);
