// Figures of the built page: what the browser loads at start (gzip), DOMContentLoaded, and the page under a
// feed of 2,000 events a second from an injected socket. Only the size budget is checked; times are reported.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";
import { after, before, test } from "node:test";
import { frontend, injectSocket, launchBrowser, pageAddress, scratchHome, startConsole, stopProcess } from "./harness.mjs";

let scratch, server, front, browser;

before(async () => {
  scratch = scratchHome({ seconds: 1 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

test("start-up script and style sheet stay within 300 kB and 25 kB gzip", async (t) => {
  const dist = path.join(frontend, "dist");
  const html = readFileSync(path.join(dist, "index.html"), "utf8");
  const refs = [...html.matchAll(/(?:src|href)="\/(assets\/[^"]+)"/g)].map((m) => m[1]);
  const size = (ext) =>
    refs.filter((r) => r.endsWith(ext)).reduce((n, r) => n + gzipSync(readFileSync(path.join(dist, r))).length, 0);
  const js = size(".js");
  const css = size(".css");
  t.diagnostic(`start-up JS ${(js / 1000).toFixed(1)} kB gzip, CSS ${(css / 1000).toFixed(1)} kB gzip`);
  assert.ok(js > 0 && js <= 300_000, `JS ${js}`);
  assert.ok(css > 0 && css <= 25_000, `CSS ${css}`);
});

test("DOMContentLoaded from Navigation Timing", async (t) => {
  const page = await browser.contexts()[0].newPage();
  const times = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(front.url + "/");
    times.push(await page.evaluate(() => performance.getEntriesByType("navigation")[0].domContentLoadedEventEnd));
  }
  times.sort((a, b) => a - b);
  t.diagnostic(`DOMContentLoaded median ${times[2].toFixed(1)} ms (of ${times.map((x) => x.toFixed(0)).join(", ")})`);
  await page.close();
});

test("2,000 events a second for 10 s from an injected socket", async (t) => {
  const page = await browser.contexts()[0].newPage();
  // The page's socket is replaced before its scripts run; the real calls still go to the console.
  await injectSocket(page);
  await page.goto(front.url + "/");
  await page.getByRole("region", { name: "無線機" }).getByText("試験受信機").waitFor();
  const result = await page.evaluate(async () => {
    const w = window;
    const s = w.__socket;
    let mutations = 0;
    // The channel table's "枠" cell of d1.
    const table = () => document.querySelector('[data-testid="channel-d1"]')?.children[9];
    const obs = new MutationObserver(() => mutations++);
    obs.observe(document.getElementById("root"), { subtree: true, childList: true, characterData: true });
    const start = performance.now();
    let sent = 0;
    await new Promise((resolve) => {
      const tick = () => {
        const due = Math.min(20_000, Math.floor(((performance.now() - start) / 1000) * 2000));
        for (; sent < due; sent++) {
          const ch = ["d1", "u1", "v1"][sent % 3];
          const rec = { ts: "2026-12-15T12:00:00.000+09:00", radio: "r1", ch, dir: "down", kind: "data", payload_hex: "00" };
          s.onmessage?.({ data: JSON.stringify(sent % 2 ? { type: "frame", channel_id: ch, rec } : { type: "data", channel_id: ch, rec: { ...rec, kind: "clock", summary: "時刻" } }) });
        }
        if (sent < 20_000) setTimeout(tick, 5);
        else resolve();
      };
      tick();
    });
    await new Promise((r) => setTimeout(r, 100));
    obs.disconnect();
    // Only the tasks while the feed ran; loading the page has its own.
    const longTasks = w.__longTasks.filter((e) => e.startTime >= start).map((e) => e.duration);
    return { seconds: (performance.now() - start) / 1000, mutations, longTasks, shown: table()?.textContent };
  });
  const rate = result.mutations / result.seconds;
  const longest = Math.max(0, ...result.longTasks);
  t.diagnostic(
    `${result.seconds.toFixed(1)} s: ${(rate).toFixed(1)} DOM updates/s (store updates are at most one per 50 ms), ` +
      `${result.longTasks.length} long tasks, longest ${longest.toFixed(0)} ms`,
  );
  assert.ok(Number((result.shown ?? "0").replace(/,/g, "")) > 0, `frames counted on d1: ${result.shown}`);
  await page.close();
});
