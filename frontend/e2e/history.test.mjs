// A user plays the sample recording, then reads what the program wrote back in "過去ログ" and charts the
// statistics of the last days in "統計".

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, root, rpc, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, page, front, browser, files;

before(async () => {
  scratch = scratchHome({ seconds: 8 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(front.url + "/");
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();
  // The recording lasts 8 s. The page offers to play it from the start once every channel has been flushed at
  // its end: the records' last lines and the session's statistics lines are in their files by then (a busy
  // machine listed the files mid-playback, with the uplink's records not written and only a radio line of
  // statistics).
  await until("the playback ended", () => page.getByRole("button", { name: "先頭から再生" }).isVisible(), 120_000);
  files = (await rpc(server.url, "list_output_files")).body;
  assert.ok(["events", "frames", "stats"].every((k) => files.some((f) => f.kind === k)), JSON.stringify(files));
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

async function openPanel(name) {
  await page.getByRole("button", { name: "欄 ▾" }).click();
  const item = page.getByRole("menuitemcheckbox", { name });
  if ((await item.getAttribute("aria-checked")) !== "true") await item.click();
  else await page.keyboard.press("Escape");
}

async function closePanel(name) {
  await page.getByRole("button", { name: "欄 ▾" }).click();
  await page.getByRole("menuitemcheckbox", { name }).click();
}

const history = () => page.locator('[data-panel="history"]');
const rowCount = async () => Number((await history().getByText(/^[\d,]+ 行$/).textContent()).replace(/[, 行]/g, ""));

test("the program's own events and frames files load in the past logs, frame rows dimmed for idle", async () => {
  await openPanel("過去ログ");
  const day = history().getByRole("combobox", { name: "営業日" });
  await day.waitFor();
  const replayDay = files.find((f) => f.kind === "events").business_day;
  assert.equal(await day.locator("option:checked").textContent(), `${replayDay}（再生）`);
  await history().getByRole("button", { name: "読み込む" }).click();
  await until("records loaded", async () => (await rowCount()) > 0);
  assert.equal(await history().getByRole("heading", { name: "復号情報" }).count(), 1);

  await history().getByRole("combobox", { name: "ログ" }).selectOption({ label: "生フレーム" });
  await history().getByRole("button", { name: "読み込む" }).click();
  await history().getByRole("heading", { name: "生フレーム" }).waitFor();
  await until("frames loaded", async () => (await rowCount()) > 0);
  const frameLines = files.filter((f) => f.kind === "frames").reduce((n, f) => n + readFileSync(path.join(scratch.out, f.name), "utf8").split("\n").filter(Boolean).length, 0);
  assert.equal(await rowCount(), frameLines);
  const idle = history().locator('[role="listitem"].opacity-45');
  await until("idle rows dimmed", async () => (await idle.count()) > 0);
  await closePanel("過去ログ");
});

test("止める keeps the rows read and offers the rest; a file gone since the listing shows its error", async () => {
  const events = files.filter((f) => f.kind === "events").sort((a, b) => (a.name < b.name ? -1 : 1));
  assert.ok(events.length >= 2, JSON.stringify(files));
  // The second file's first reply is held back until the user has pressed 止める.
  let release, reached;
  const held = new Promise((r) => (release = r));
  const holding = new Promise((r) => (reached = r));
  await page.route("**/api/rpc/read_jsonl", async (route) => {
    const body = JSON.parse(route.request().postData() ?? "{}");
    if (body.name === events[1].name) {
      reached();
      await held;
    }
    await route.continue();
  });
  await openPanel("過去ログ");
  await history().getByRole("button", { name: "読み込む" }).click();
  const stop = history().getByRole("button", { name: "止める" });
  await stop.waitFor();
  await holding;
  await stop.click();
  release();
  const more = history().getByRole("button", { name: "続きを読む" });
  await more.waitFor();
  // The list hides the three rarely wanted kinds at first, and counts what it shows.
  const hidden = ["common_channel_status", "unknown_word", "unknown_frame"];
  const lines = (f) =>
    readFileSync(path.join(scratch.out, f.name), "utf8")
      .split("\n")
      .filter((l) => l && !hidden.includes(JSON.parse(l).kind)).length;
  assert.equal(await rowCount(), lines(events[0]));
  await page.unroute("**/api/rpc/read_jsonl");
  await more.click();
  await until("the rest read", async () => (await rowCount()) === events.reduce((n, f) => n + lines(f), 0));
  assert.equal(await more.count(), 0);
  await closePanel("過去ログ");

  // Listed, then removed before the load reads it.
  await openPanel("過去ログ");
  await history().getByRole("combobox", { name: "営業日" }).waitFor();
  rmSync(path.join(scratch.out, events[0].name));
  await history().getByRole("button", { name: "読み込む" }).click();
  await history().getByText(/^読めませんでした: /).waitFor();
  assert.match(await history().getByText(/^読めませんでした: /).textContent(), /ファイルを読めませんでした: /);
  assert.equal(await history().getByRole("button", { name: "続きを読む" }).count(), 1);
  assert.equal(await rowCount(), 0);
  await closePanel("過去ログ");
});

// Today's business day as the page works it out (boundary hour 3 by default).
function businessDay(now, by = 0) {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (now.getHours() < 3 ? 1 : 0) + by);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

function statsLines(day, channels, hours) {
  const out = [];
  for (const h of hours)
    for (let m = 0; m < 60; m++)
      for (const [i, ch] of channels.entries()) {
        const ts = `${day}T${String(h).padStart(2, "0")}:${String(m).padStart(2, "0")}:00.000+09:00`;
        out.push(JSON.stringify({ ts, radio: "r1", ch, frames: 100 + m, received: 60 + i * 10 + (m % 20), events: 5 + i, expected: 100, verified: 70 + i * 5 }));
      }
  return out.join("\n") + "\n";
}

test("統計 charts today, three and seven days from the statistics files", async (t) => {
  const now = new Date();
  // The program's own statistics of the playback, moved to today's live file with today's date on its lines.
  const own = files.find((f) => f.kind === "stats");
  const ids = [...new Set(readFileSync(path.join(scratch.out, own.name), "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l).ch).filter(Boolean))];
  for (const by of [-3, -2, -1]) writeFileSync(path.join(scratch.out, `${businessDay(now, by)}_stats.jsonl`), statsLines(businessDay(now, by), ids, [8, 9, 12]));
  const today = businessDay(now);
  const text = readFileSync(path.join(scratch.out, own.name), "utf8").replace(/"ts":"\d{4}-\d\d-\d\dT(\d\d)/g, (_m, h) => `"ts":"${today}T${Number(h) < 3 ? "03" : h}`);
  writeFileSync(path.join(scratch.out, `${today}_stats.jsonl`), text);

  const read = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/rpc/read_jsonl")) read.push(JSON.parse(r.postData()).name);
  });
  await openPanel("統計");
  const stats = page.locator('[data-panel="stats"]');
  const range = stats.getByRole("group", { name: "範囲" });
  await stats.locator(".stats-charts canvas").first().waitFor();
  assert.deepEqual(read, [`${today}_stats.jsonl`]);
  assert.equal(await stats.locator(".stats-charts canvas").count(), 3);
  await stats.getByText("枠数（1 時間ごと）").waitFor();
  await stats.getByText("復号数（1 時間ごと）").waitFor();

  read.length = 0;
  await range.getByRole("button", { name: "3 日" }).click();
  await until("three days read", () => read.length === 3);
  assert.deepEqual(read, [businessDay(now, -2), businessDay(now, -1), today].map((d) => `${d}_stats.jsonl`));
  assert.equal(await range.getByRole("button", { name: "3 日" }).getAttribute("aria-pressed"), "true");

  read.length = 0;
  await range.getByRole("button", { name: "7 日" }).click();
  // The two closed days read before stay cached: only the oldest and today are read now.
  await until("seven days read", () => read.length === 2);
  assert.deepEqual(read, [businessDay(now, -3), today].map((d) => `${d}_stats.jsonl`));
  await stats.getByText(/^復号率/).waitFor();
  const legend = await stats.locator(".u-legend").first().textContent();
  assert.match(legend, /時刻/);
  assert.match(legend, /下りデータ/);
  // A tall window gives the panel's group room for all three charts.
  await page.setViewportSize({ width: 1400, height: 2000 });
  await until("the charts laid out anew", async () => (await stats.locator(".stats-charts").boundingBox()).height > 500);
  // Kept for a look at the charts: ORVEK_ARTIFACTS, else build/e2e-artifacts of the repository.
  const dir = process.env.ORVEK_ARTIFACTS ?? path.join(root, "build", "e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  await stats.screenshot({ path: path.join(dir, "stats-charts.png") });
  t.diagnostic(`charts: ${path.join(dir, "stats-charts.png")}`);
});
