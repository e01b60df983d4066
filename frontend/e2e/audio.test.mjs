// A listener starts the receivers on the sample plan's recording and hears its voice channel: the channel shows
// in the toolbar while voice comes, mutes by its chip, everything mutes by the master button, the per-channel
// controls carry their names, and stopping leaves "音声なし".

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, page, front, browser;

before(async () => {
  scratch = scratchHome({ seconds: 20 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage();
  // Counts the blocks the page schedules, and the state of the context they go to.
  await page.addInitScript(() => {
    const w = window;
    w.__scheduled = 0;
    w.__ctxStates = [];
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...a) {
      w.__scheduled++;
      w.__ctxStates.push(this.context.state);
      return start.apply(this, a);
    };
  });
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const toolbar = () => page.getByRole("toolbar", { name: "ツールバー" });
const chip = () => toolbar().getByRole("button", { name: "試験受信機 サンプル↓" });

test("the voice channel is heard and named in the toolbar", async () => {
  await page.goto(front.url + "/");
  await toolbar().getByText("音声なし").waitFor();
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();
  await chip().waitFor({ timeout: 20_000 });
  assert.equal(await chip().getAttribute("title"), "試験 下り 音声（クリックでミュートを切り替え）");
  await until("blocks scheduled", () => page.evaluate(() => window.__scheduled > 5));
  const states = await page.evaluate(() => [...new Set(window.__ctxStates)]);
  assert.deepEqual(states, ["running"]);
});

test("a click on the chip mutes the channel and another lifts it", async () => {
  await chip().click();
  await until("chip unpressed", async () => (await chip().getAttribute("aria-pressed")) === "false");
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("orvek.audio.tracks")));
  assert.deepEqual(stored, { v1: { muted: true, volume: 1, pan: "both" } });
  await chip().click();
  await until("chip pressed", async () => (await chip().getAttribute("aria-pressed")) === "true");
});

test("the master button mutes everything and says so", async () => {
  const master = toolbar().getByTitle("ミュート", { exact: true });
  assert.equal(await master.textContent(), "🔊");
  await master.click();
  const muted = toolbar().getByTitle("ミュート中（クリックで解除）");
  assert.equal(await muted.textContent(), "🔇");
  await muted.click();
  await toolbar().getByTitle("ミュート", { exact: true }).waitFor();
});

test("the per-channel controls carry the channel's name", async () => {
  await toolbar().getByRole("button", { name: "波ごと ▾" }).click();
  const pop = page.getByRole("dialog", { name: "波ごとのミュート・音量・左右" });
  await pop.getByRole("checkbox", { name: "試験 下り 音声 をミュート" }).waitFor();
  await pop.getByRole("slider", { name: "試験 下り 音声 の音量" }).waitFor();
  const placement = pop.getByRole("group", { name: "試験 下り 音声 の左右" });
  await placement.getByRole("button", { name: "左" }).click();
  await chip().filter({ hasText: "L" }).waitFor();
  await placement.getByRole("button", { name: "両方" }).click();
  await page.keyboard.press("Escape");
  await pop.waitFor({ state: "detached" });
});

test("after stopping the channel leaves the toolbar", async () => {
  await chip().waitFor();
  await page.getByRole("button", { name: "■ 停止" }).click();
  await page.getByRole("button", { name: "▶ 開始" }).waitFor({ timeout: 20_000 });
  await toolbar().getByText("音声なし").waitFor({ timeout: 10_000 });
});
