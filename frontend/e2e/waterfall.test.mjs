// The waterfall and the reception panel on the real program playing the sample plan (158 MHz, 2.048 MS/s):
// the brightest columns of the drawn image sit on the plan's carriers, a marker click reaches the saved
// configuration, the playback control's commands come back in the receiver's status, and the IQ button
// records a cu8 file into the "iq" folder of the output folder's "replay" folder, where a played-back
// recording's files go.

import assert from "node:assert/strict";
import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, rpc, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

const CENTRE = 158_000_000;
const SPAN = 2_048_000;
const BIN = SPAN / 1024;

let scratch, server, front, browser, page;

before(async () => {
  scratch = scratchHome({ seconds: 30 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage({ viewport: { width: 1280, height: 1000 } });
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const panel = () => page.getByRole("region", { name: "ウォーターフォール 試験受信機" });

// Column brightness summed over the newest rows of the screen image, then the strongest peaks at least 50 kHz
// apart, as frequencies.
async function brightestFrequencies(p, count) {
  const columns = await p.getByTestId("wf-canvas-r1").evaluate((canvas) => {
    const r = window.devicePixelRatio || 1;
    const rows = Math.min(canvas.height, Math.round(40 * r));
    const img = canvas.getContext("2d").getImageData(0, 0, canvas.width, rows).data;
    const sums = new Array(canvas.width).fill(0);
    for (let y = 0; y < rows; y++)
      for (let x = 0; x < canvas.width; x++) {
        const i = (y * canvas.width + x) * 4;
        sums[x] += img[i] + img[i + 1] + img[i + 2];
      }
    return sums;
  });
  const width = columns.length;
  const freq = (x) => CENTRE - SPAN / 2 + ((x + 0.5) / width) * SPAN;
  const order = columns.map((s, x) => [s, x]).sort((a, b) => b[0] - a[0]);
  const peaks = [];
  for (const [, x] of order) {
    const f = freq(x);
    if (peaks.every((p) => Math.abs(p - f) >= 50_000)) peaks.push(f);
    if (peaks.length === count) break;
  }
  return peaks.sort((a, b) => a - b);
}

async function checkCarriers(p) {
  await until("rows drawn", async () => Number(await p.getByTestId("wf-canvas-r1").getAttribute("data-rows")) >= 60);
  await p.getByRole("button", { name: "全体", exact: true }).click();
  await until("the whole band shown", async () => (await p.getByText("表示 2.048 MHz").count()) === 1);
  // The four carriers of the plan (the common channel at 158.25 MHz as well).
  const peaks = await brightestFrequencies(p, 4);
  for (const want of [157_875_000, 158_125_000, 158_375_000])
    assert.ok(
      peaks.some((f) => Math.abs(f - want) <= 2 * BIN),
      `a bright column within two bins of ${want / 1e6} MHz, the peaks at ${peaks.map((f) => (f / 1e6).toFixed(4)).join(", ")}`,
    );
  return peaks;
}

test("the brightest waterfall columns sit on the plan's carriers", async (t) => {
  await page.goto(front.url + "/");
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();
  await page.getByRole("toolbar").getByText("受信中").waitFor({ timeout: 20_000 });
  await panel().waitFor();
  const peaks = await checkCarriers(page);
  t.diagnostic(`peaks at ${peaks.map((f) => (f / 1e6).toFixed(4)).join(", ")} MHz`);
});

test("and so at pixel ratio 2", async () => {
  const ctx = await browser.newContext({
    httpCredentials: { username: "listener", password: "e2e-パスワード" },
    locale: "ja-JP",
    deviceScaleFactor: 2,
    viewport: { width: 1000, height: 900 },
  });
  const p = await ctx.newPage();
  await p.goto(front.url + "/");
  const width = await p.getByTestId("wf-canvas-r1").evaluate((c) => c.width / c.getBoundingClientRect().width);
  await checkCarriers(p);
  assert.equal(Math.round(width), 2);
  await ctx.close();
});

test("a marker click shows up in the next load_config_cmd", async () => {
  const marker = (state) => panel().getByRole("button", { name: new RegExp(`^試験 上り データ .*${state}`) });
  await marker("監視中").click();
  await until("u1 no longer monitored in the saved configuration", async () => {
    const { body } = await rpc(server.url, "load_config_cmd");
    return !body.radios[0].monitored.includes("u1");
  });
  await marker("クリックで監視").click();
  await until("u1 monitored again", async () => (await rpc(server.url, "load_config_cmd")).body.radios[0].monitored.includes("u1"));
});

test("pause, seek and speed from the playback control come back in the receiver's status", async () => {
  const list = page.getByRole("region", { name: "無線機" });
  const again = list.getByRole("button", { name: "先頭から再生" });
  const pause = list.getByRole("button", { name: "一時停止" });
  const position = async () => (await list.getByText(/ \/ 0:30$/).textContent()) ?? "";
  // Back to the start first, so that the pause below never meets the recording's end (which reads
  // "先頭から再生" on the button instead). The recording may have reached its end already, even after the seek.
  await list.getByRole("slider").focus();
  await page.keyboard.press("Home");
  await until("the position back at the start, playing", async () => {
    if ((await again.count()) > 0) await again.click();
    return /^0:0\d \/ 0:30$/.test(await position()) && (await pause.count()) > 0;
  });
  await pause.click();
  await list.getByRole("button", { name: "再生", exact: true }).waitFor({ timeout: 30_000 });
  // A seek while paused moves the position the status reports.
  const slider = list.getByRole("slider");
  const box = await slider.boundingBox();
  await slider.click({ position: { x: box.width / 2, y: box.height / 2 } });
  await until("the position in the middle", async () => /^0:1\d \/ 0:30$/.test(await position()));
  await slider.focus();
  await page.keyboard.press("Home");
  await until("the position back at the start", async () => /^0:0\d \/ 0:30$/.test(await position()));
  const speed = list.getByRole("combobox", { name: "再生の速さ。最速でも取りこぼさず、キューの割合が上がるだけ" });
  await speed.selectOption("2");
  // The choice follows the reported speed: it only stays at 2 once the status says so.
  await until("speed 2 reported", async () => (await speed.inputValue()) === "2");
  await list.getByRole("button", { name: "再生", exact: true }).click();
  await pause.waitFor({ timeout: 30_000 });
});

test("the IQ button records a cu8 file into the iq folder", async () => {
  const list = page.getByRole("region", { name: "無線機" });
  await list.getByRole("button", { name: "● IQ 録音" }).click();
  const stop = list.getByRole("button", { name: /^■ 停止 / });
  await stop.waitFor({ timeout: 10_000 });
  // A played-back recording's files go under "replay", its IQ recordings too.
  const iq = path.join(scratch.out, "replay", "iq");
  let seen = "";
  await until("a growing cu8 file in the iq folder", () => {
    const files = existsSync(iq) ? readdirSync(iq).filter((f) => f.endsWith(".cu8")) : [];
    seen = `${readdirSync(scratch.out, { recursive: true })} / ${files.map((f) => statSync(path.join(iq, f)).size)}`;
    return files.some((f) => statSync(path.join(iq, f)).size > 0);
  }).catch((e) => {
    throw new Error(`${e.message}; the output folder holds ${seen}`);
  });
  await stop.click();
  await list.getByRole("button", { name: "● IQ 録音" }).waitFor({ timeout: 10_000 });
  assert.ok(readdirSync(iq).some((f) => f.endsWith(".cu8")));
});
