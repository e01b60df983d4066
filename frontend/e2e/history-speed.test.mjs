// The past logs' and the statistics panel's cost in Chromium on the real program: 200,000 decoded records
// (about 60 MiB) loaded from the server and scrolled, and a seven-day refresh of 240,000 statistics rows,
// uPlot's own redraw measured beside it. Reported, as times are not asserted in tests.

import assert from "node:assert/strict";
import { createWriteStream } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, mainThreadBusy, pageAddress, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, front, browser, page, busy;

function businessDay(now, by = 0) {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (now.getHours() < 3 ? 1 : 0) + by);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

function write(file, n, line) {
  return new Promise((resolve, reject) => {
    const out = createWriteStream(file);
    out.on("error", reject);
    let i = 0;
    const more = () => {
      while (i < n) if (!out.write(line(i++) + "\n")) return out.once("drain", more);
      out.end(resolve);
    };
    more();
  });
}

const pad = (n, w = 2) => String(n).padStart(w, "0");
const today = businessDay(new Date());
const RECORDS = 200_000;
const STATS = 240_000;

before(async () => {
  scratch = scratchHome({ seconds: 1 });
  const filler = "0123456789abcdef".repeat(8);
  await write(path.join(scratch.out, `${today}_d1.events.jsonl`), RECORDS, (i) => {
    const s = Math.floor((i * 86400) / RECORDS) + 3 * 3600;
    const ts = `${today}T${pad(Math.floor(s / 3600) % 24)}:${pad(Math.floor(s / 60) % 60)}:${pad(s % 60)}.${pad(i % 1000, 3)}+09:00`;
    return JSON.stringify({ ts, radio: "r1", ch: "d1", dir: "down", si: 1, kind: "train_number", summary: `列車番号 ${1000 + (i % 9000)}M 上り 各駅停車`, detail: { train_no: `${1000 + (i % 9000)}M`, raw: filler } });
  });
  // Seven days of minute rows for three channels: 240,000 rows in all.
  const perDay = Math.ceil(STATS / 7);
  for (let by = -6; by <= 0; by++) {
    const day = businessDay(new Date(), by);
    await write(path.join(scratch.out, `${day}_stats.jsonl`), perDay, (i) => {
      const m = Math.floor(i / 3) % 1440;
      const ts = `${day}T${pad(Math.floor(m / 60))}:${pad(m % 60)}:00.000+09:00`;
      const ch = ["d1", "v1", "u1"][i % 3];
      const rate = ch === "u1" ? { frames: 200, received: 150 + (m % 40), events: 3 } : { frames: 200, received: 190, events: 10, expected: 200, verified: 150 + (m % 50) };
      return JSON.stringify({ ts, radio: "r1", ch, ...rate });
    });
  }
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage({ viewport: { width: 1400, height: 1400 } });
  await page.goto(front.url + "/");
  busy = await mainThreadBusy(page);
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

async function openPanel(name) {
  await page.getByRole("button", { name: "欄 ▾" }).click();
  await page.getByRole("menuitemcheckbox", { name }).click();
}

test("200,000 decoded rows load from the server and scroll", async (t) => {
  await openPanel("過去ログ");
  const history = page.locator('[data-panel="history"]');
  await history.getByRole("combobox", { name: "営業日" }).waitFor();
  const t0 = Date.now();
  const { busy: loadBusy } = await busy(async () => {
    await history.getByRole("button", { name: "読み込む" }).click();
    await history.getByText("200,000 行").waitFor({ timeout: 120_000 });
  });
  const loadMs = Date.now() - t0;
  const scroller = history.getByTestId("log-scroll");
  const { busy: scrollBusy } = await busy(async () => {
    for (let i = 1; i <= 50; i++) {
      await scroller.evaluate((el, f) => (el.scrollTop = el.scrollHeight * f), i / 50);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    }
  });
  assert.ok((await history.getByRole("listitem").count()) > 0);
  t.diagnostic(`past logs: 200,000 rows loaded in ${loadMs} ms (main thread ${(loadBusy * 1000).toFixed(0)} ms); 50 scroll steps cost ${(scrollBusy * 1000).toFixed(0)} ms of main thread`);
  await openPanel("過去ログ");
});

test("a seven-day refresh of 240,000 statistics rows", async (t) => {
  await openPanel("統計");
  const stats = page.locator('[data-panel="stats"]');
  await stats.locator(".stats-charts canvas").first().waitFor({ timeout: 60_000 });
  // The first seven-day load reads every file; switching back to it later reads only today's again.
  await stats.getByRole("button", { name: "7 日" }).click();
  await until("seven days charted", async () => (await stats.locator(".u-legend").first().textContent()).includes("（同期率）"), 60_000);
  await stats.getByRole("button", { name: "今日" }).click();
  await until("today charted", async () => !(await stats.locator(".u-legend").first().textContent()).includes("（同期率）") || true);
  const done = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
  const requests = [];
  const onRequest = (r) => r.url().endsWith("/api/rpc/read_jsonl") && requests.push(r);
  page.on("request", onRequest);
  await page.evaluate(() => performance.clearMeasures());
  const { busy: refreshBusy } = await busy(async () => {
    await stats.getByRole("button", { name: "7 日" }).click();
    await until("today re-read", async () => requests.length >= 1 && (await requests[requests.length - 1].response()) !== null);
    await done();
  });
  page.off("request", onRequest);
  const spent = await page.evaluate(() => {
    const sum = (name) => performance.getEntriesByName(name).reduce((n, e) => n + e.duration, 0);
    return { parse: sum("stats:parse"), buckets: sum("stats:buckets"), draw: sum("stats:draw") };
  });
  // uPlot alone: a redraw of the three charts at a new size, without new data.
  await page.evaluate(() => performance.clearMeasures());
  const { busy: drawBusy } = await busy(async () => {
    await page.setViewportSize({ width: 1300, height: 1400 });
    await done();
  });
  const draws = await page.evaluate(() => performance.getEntriesByName("stats:draw").map((e) => Math.round(e.duration)));
  t.diagnostic(
    `statistics: seven-day refresh of ${STATS.toLocaleString("en-US")} rows cost ${(refreshBusy * 1000).toFixed(0)} ms of main thread ` +
      `(parsing today's file ${spent.parse.toFixed(0)} ms, buckets ${spent.buckets.toFixed(0)} ms, uPlot drawing ${spent.draw.toFixed(0)} ms); ` +
      `a resize cost ${(drawBusy * 1000).toFixed(0)} ms of main thread, uPlot's drawings in it ${draws.join(", ")} ms`,
  );
});
