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
const chip = () => toolbar().getByRole("button", { name: "試験受信機 音声↓" });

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

// The share of inked pixels in the middle of the element's box, read from a screenshot: an emoji the page's
// fonts cannot draw shows as an empty box (a hollow rectangle, nothing in its middle).
async function inkInTheMiddle(locator) {
  const png = (await locator.screenshot()).toString("base64");
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    const x0 = Math.floor(c.width * 0.3), y0 = Math.floor(c.height * 0.3);
    const d = g.getImageData(x0, y0, Math.max(1, Math.ceil(c.width * 0.4)), Math.max(1, Math.ceil(c.height * 0.4))).data;
    let ink = 0;
    for (let i = 0; i < d.length; i += 4) if (Math.max(d[i], d[i + 1], d[i + 2]) > 40) ink++;
    return ink / (d.length / 4);
  }, png);
}

test("the icons 🔊, 🔇 and 🎚 are drawn, not empty boxes", async () => {
  const icons = [
    ["🔊", toolbar().getByTitle("ミュート", { exact: true }).locator(".emoji")],
    ["🎚", toolbar().getByRole("button", { name: "🎚 音質調整" }).locator(".emoji")],
  ];
  for (const [name, icon] of icons) assert.ok((await inkInTheMiddle(icon)) > 0.3, name);
  await toolbar().getByTitle("ミュート", { exact: true }).click();
  const muted = toolbar().getByTitle("ミュート中（クリックで解除）");
  assert.ok((await inkInTheMiddle(muted.locator(".emoji"))) > 0.3, "🔇");
  await muted.click();
  await toolbar().getByTitle("ミュート", { exact: true }).waitFor();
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

// The recording is short, and a busy machine can reach its end before the later controls are tried: the user plays
// it again from the start, and the chip stands again once voice comes.
async function voiceComing() {
  await until(
    "the voice channel in the toolbar",
    async () => {
      const again = page.getByRole("button", { name: "先頭から再生" });
      if ((await again.count()) > 0) await again.click({ timeout: 1000 }).catch(() => {});
      return chip().isVisible();
    },
    60_000,
  );
}

test("the per-channel controls carry the channel's name", async () => {
  await voiceComing();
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
  await voiceComing();
  await page.getByRole("button", { name: "■ 停止" }).click();
  await page.getByRole("button", { name: "▶ 開始" }).waitFor({ timeout: 20_000 });
  await toolbar().getByText("音声なし").waitFor({ timeout: 10_000 });
});
