// Recorded calls on the real program: the sample plan's voice recorded with write_audio on, the call history
// listing and playing it through the voice preview, the tuning dialog's keys, compare button and a saved
// setting, and the recording fetched through the file route byte for byte.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { basicAuth, launchBrowser, pageAddress, PASSWORD, rpc, scratchHome, startConsole, stopProcess, until, USER } from "./harness.mjs";

let scratch, server, front, browser, page, call;
const previews = [];
const saves = [];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

before(async () => {
  scratch = scratchHome({ seconds: 8 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD }, locale: "ja-JP", viewport: { width: 1280, height: 900 } });
  // Every block the page queues on its audio graph: start time and length.
  await context.addInitScript(() => {
    window.__starts = [];
    window.__trips = [];
    const f = window.fetch;
    window.fetch = async function (input, init) {
      const t0 = performance.now();
      const res = await f.call(this, input, init);
      if (String(input).endsWith("/api/rpc/tuning_preview")) {
        const body = await res.clone().arrayBuffer();
        window.__trips.push([performance.now() - t0, body.byteLength]);
      }
      return res;
    };
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (when, ...rest) {
      window.__starts.push([when, this.buffer ? this.buffer.duration : 0]);
      return start.call(this, when, ...rest);
    };
  });
  page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  page.on("request", (r) => {
    if (r.url().endsWith("/api/rpc/tuning_preview")) {
      const { req } = JSON.parse(r.postData());
      previews.push({ session: req.session, reset: req.reset, last: req.last, bypass: req.bypass, n: req.pcm.length });
    }
    if (r.url().endsWith("/api/rpc/set_voice_tuning")) saves.push(JSON.parse(r.postData()).params);
  });
  await page.goto(front.url);

  // Record the plan's voice, then stop so that the recording is closed.
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();
  await until(
    "a voice recording of half a second",
    async () => (await rpc(server.url, "list_output_files")).body.some((f) => f.kind === "wav" && f.size > 44 + 8000),
    60_000,
  );
  await page.getByRole("button", { name: "■ 停止" }).click();
  await until("stopped", () => page.getByRole("button", { name: "▶ 開始" }).isVisible());
  const wav = (await rpc(server.url, "list_output_files")).body.find((f) => f.kind === "wav");
  call = await until("the call listed", async () => {
    const calls = (await rpc(server.url, "list_calls", { businessDay: wav.business_day, replay: wav.replay })).body;
    return calls.find((c) => c.name === wav.name && c.duration_sec > 0.5);
  });
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

test("the call history lists the recorded call and plays it through the preview under one session", async () => {
  await page.getByRole("button", { name: "欄 ▾" }).click();
  await page.getByRole("menuitemcheckbox", { name: "通話の履歴" }).click();
  const panel = page.locator('[data-panel="calls"]');
  const row = panel.getByRole("button", { name: new RegExp(call.channel) });
  await until("the call's row", () => row.isVisible());
  const text = await row.textContent();
  assert.match(text, /\d\d:\d\d:\d\d/);
  assert.match(text, new RegExp(`${Math.floor(Math.round(call.duration_sec) / 60)}:\\d\\d`));
  if (call.train_nos.length > 0) assert.ok(text.includes(call.train_nos.join("、")), text);

  const from = await page.evaluate(() => {
    window.__starts = [];
    window.__trips = [];
    return performance.now();
  });
  previews.length = 0;
  await row.click();
  assert.equal(await row.getAttribute("aria-pressed"), "true");
  const progress = row.getByRole("progressbar", { name: "再生の進み" });
  await until("progress advancing", async () => Number(await progress.getAttribute("aria-valuenow")) > 0);
  await until("the last chunk sent", () => previews.some((p) => p.last), 60_000);
  await until("playback ended", async () => (await panel.getByRole("button", { name: "停止" }).count()) === 0, 60_000);

  assert.equal(new Set(previews.map((p) => p.session)).size, 1);
  assert.match(previews[0].session, /^call-[0-9a-z]+-[0-9a-z]+$/);
  assert.deepEqual(
    previews.map((p) => p.reset),
    previews.map((_, i) => i === 0),
  );
  assert.equal(previews.at(-1).last, true);
  assert.equal(previews.filter((p) => p.last).length, 1);
  // The machine's load decides the timing: the figures are reported, and what the player made of its own
  // figures is checked (the round trips it timed, one a chunk, on the page's timeline). A fetch of the page
  // times less than the player does, which also waits for the answer's parsing and its turn on the thread.
  const fetched = (await page.evaluate(() => window.__trips)).map(([ms]) => ms);
  const trips = await page.evaluate((t0) => performance.getEntriesByName("call:preview").filter((e) => e.startTime >= t0).map((e) => e.duration), from);
  const starts = await page.evaluate(() => window.__starts);
  const gaps = starts.slice(1).filter((s, i) => s[0] - (starts[i][0] + starts[i][1]) > 1e-6).length;
  console.log(
    `tuning_preview round trip as the player timed it: median ${median(trips).toFixed(2)} ms, max ${Math.max(...trips).toFixed(2)} ms over ${trips.length} chunks ` +
      `(the fetch alone: median ${median(fetched).toFixed(2)} ms, max ${Math.max(...fetched).toFixed(2)} ms); ` +
      `chunk sizes ${[...new Set(previews.map((p) => p.n))].join(",")}; ${gaps} gaps between ${starts.length} queued blocks`,
  );
  assert.equal(trips.length, previews.length, `a round trip a chunk: ${trips.length} for ${previews.length}`);
  // Each chunk follows from the round trip before it: 800 samples (or what is left) after one of 100 ms or
  // less, and never less than 800 but the last after a longer one; the first goes by no round trip at all.
  previews.forEach((p, i) => {
    const before = i === 0 ? 0 : trips[i - 1];
    const what = `chunk ${i} of ${p.n} after round trips ${trips.slice(0, i).map((t) => t.toFixed(1)).join(",")}`;
    if (before <= 100) assert.ok(p.n === 800 || (p.last && p.n < 800), what);
    else assert.ok(p.n >= 800 || p.last, what);
  });
  assert.ok(starts.length >= previews.length - 1, `${starts.length} blocks for ${previews.length} chunks`);
});

test("the recording fetched through the file route equals the file on disk", async () => {
  const url = `${server.url}/api/files/${call.name.split("/").map(encodeURIComponent).join("/")}`;
  const res = await fetch(url, { headers: { Authorization: basicAuth() } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "audio/wav");
  const got = Buffer.from(await res.arrayBuffer());
  assert.ok(got.equals(readFileSync(path.join(scratch.out, call.name))));
});

test("the tuning dialog: Space toggles, compare sends bypass, a moved slider is saved once", async () => {
  await page.getByRole("button", { name: "🎚 音質調整" }).click();
  const dialog = page.getByRole("dialog", { name: "音質調整" });
  await until("the dialog focused", () => dialog.evaluate((d) => d === document.activeElement));
  const play = dialog.getByRole("button", { name: "▶ 再生" });
  await until("a call loaded", () => play.isEnabled());
  previews.length = 0;
  await page.keyboard.press("Space");
  await until("playing", () => dialog.getByRole("button", { name: "⏸ 一時停止" }).isVisible());
  await until("a chunk sent", () => previews.length > 0);
  assert.equal(previews[0].reset, true);

  const compare = dialog.getByRole("button", { name: "原音と比べる" });
  const box = await compare.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await until("bypass shown", async () => (await compare.getAttribute("aria-pressed")) === "true");
  const from = previews.length;
  await until("a chunk with bypass", () => previews.slice(from).some((p) => p.bypass), 30_000);
  await page.mouse.up();
  await until("bypass off", async () => (await compare.getAttribute("aria-pressed")) === "false");

  await dialog.focus();
  await page.keyboard.press("Space");
  await until("paused", () => dialog.getByRole("button", { name: "▶ 再生" }).isVisible());

  const noise = dialog.getByRole("slider", { name: "ノイズ除去" });
  await until("settings loaded", () => noise.isEnabled());
  saves.length = 0;
  await noise.fill("35");
  await until("saved", () => saves.length === 1);
  assert.equal(saves[0].noise_reduction, 35);
  const back = await until("read back", async () => {
    const r = (await rpc(server.url, "get_voice_tuning")).body;
    return r.noise_reduction === 35 ? r : null;
  });
  assert.equal(back.noise_reduction, 35);
  assert.equal(saves.length, 1);

  await page.keyboard.press("Escape");
  await until("the dialog closed", async () => (await dialog.count()) === 0);
});

test("with all audio muted the mute notice stands in the call history while playing and in the dialog", async () => {
  const toolbar = page.getByRole("toolbar", { name: "ツールバー" });
  await toolbar.getByTitle("ミュート", { exact: true }).click();
  await toolbar.getByTitle("ミュート中（クリックで解除）").waitFor();
  const text = "全体がミュート中です。解除するまで聞こえません。";
  const panel = page.locator('[data-panel="calls"]');
  await panel.getByRole("button", { name: new RegExp(call.channel) }).click();
  await until("the notice in the call history", () => panel.getByText(text).isVisible());
  await panel.getByRole("button", { name: "停止" }).click();
  await until("the notice gone with playback", async () => (await panel.getByText(text).count()) === 0);

  await page.getByRole("button", { name: "🎚 音質調整" }).click();
  const dialog = page.getByRole("dialog", { name: "音質調整" });
  await until("the notice in the dialog", () => dialog.getByText(text).isVisible());
  await dialog.getByRole("button", { name: "解除" }).click();
  await until("unmuted", async () => (await dialog.getByText(text).count()) === 0);
  await toolbar.getByTitle("ミュート", { exact: true }).waitFor();
  await dialog.getByRole("button", { name: "閉じる" }).click();
});
