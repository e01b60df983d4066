// The output device in the desktop program: a main and a settings window, each a page with a stand-in for the
// shell's bridge that answers the audio output commands and relays shell events to every window, the sender
// too, as the shell does.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { serveAudioPage } from "./built-page.mjs";
import { launchBrowser, until } from "./harness.mjs";

let site, browser, context;
const pages = [];

// The bridge of one window; every command is recorded in window.__calls, ids in window.__failIds fail to open.
function bridge(label) {
  const w = window;
  w.__calls = [];
  w.__failIds = [];
  const listeners = new Map();
  w.__deliver = (event, payload) => (listeners.get(event) ?? []).forEach((h) => h({ event, payload }));
  w.__ORVEK__ = {
    label,
    invoke: async (name, args) => {
      w.__calls.push({ name, args });
      if (name === "audio_output_select" && w.__failIds.includes(args.id)) throw "出力デバイスが見つかりません";
      return null;
    },
    Channel: class {
      constructor(onmessage) {
        this.onmessage = onmessage;
      }
      close() {}
    },
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
    emit: (event, payload) => w.__shellEmit(event, payload),
    ask: async () => false,
  };
}

async function shellEmit(event, payload) {
  for (const p of pages) await p.evaluate(([e, pl]) => window.__deliver(e, pl), [event, payload]);
}

async function openWindow(label) {
  const page = await context.newPage();
  await page.addInitScript(bridge, label);
  await page.goto(site.url);
  await page.waitForFunction(() => window.audioPageReady === true);
  pages.push(page);
  return page;
}

const calls = (page, name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name);
const state = (page) => page.evaluate(() => window.audio.outputDeviceState());
const playsNative = (page) => page.evaluate(() => window.audio.audioEngine.native !== null);

let main, settings;

before(async () => {
  site = await serveAudioPage();
  ({ browser, context } = await launchBrowser());
  await context.exposeFunction("__shellEmit", shellEmit);
  main = await openWindow("main");
  settings = await openWindow("settings");
  await main.evaluate(() => window.audio.startAudioOutput("main"));
  await settings.evaluate(() => window.audio.startAudioOutput("settings"));
});

after(async () => {
  await browser?.close();
  await site?.close();
});

const usb = { id: "hw:1", name: "USB オーディオ" };
const hdmi = { id: "hw:2", name: "HDMI" };
const block = { radio_id: "r1", channel_id: "v1", seq: 1, pcm: [1, -2, 3] };

test("the settings window's choice moves the main window's voice to the mixer", async () => {
  // Before any choice the main window plays itself.
  await main.evaluate((e) => window.audio.onAudioEvent(e), block);
  assert.equal(await playsNative(main), false);
  assert.deepEqual(await calls(main, "audio_output_push"), []);

  await settings.evaluate((d) => window.audio.selectOutputDevice(d), usb);
  assert.deepEqual(await calls(settings, "audio_output_select"), [{ id: "hw:1" }]);
  await until("the main window on the mixer", () => playsNative(main));
  assert.deepEqual(await state(main), { selected: usb, fallback: null });
  // Only the main window plays.
  assert.equal(await playsNative(settings), false);
  assert.equal(await main.evaluate(() => window.audio.audioEngine.ctx), null);

  await main.evaluate(() => window.audio.setTrackPrefs("v1", { muted: true }));
  await main.evaluate((e) => window.audio.onAudioEvent({ ...e, seq: 2 }), block);
  assert.deepEqual(await calls(main, "audio_output_push"), [{ track: "v1", pcm: [1, -2, 3] }]);
  assert.deepEqual((await calls(main, "audio_output_gains")).at(-1), { master: 1, tracks: { v1: { gain: 0, pan: "both" } } });
  assert.equal(await main.evaluate(() => localStorage.getItem("orvek.audio.device")), JSON.stringify({ id: "hw:1", name: "USB オーディオ" }));
});

test("a lost device moves the main window back to the page and the settings window gets the text", async () => {
  const text = "音声の出力デバイスが止まった: 装置が外された";
  await shellEmit("audio_output_lost", text);
  await until("the main window on the page", async () => !(await playsNative(main)));
  await until("the settings window told", async () => (await state(settings)).fallback === text);
  assert.deepEqual(await state(settings), { selected: usb, fallback: text });
  await main.evaluate(() => window.audio.setTrackPrefs("v1", { muted: false }));
  const before = (await calls(main, "audio_output_push")).length;
  await main.evaluate((e) => window.audio.onAudioEvent({ ...e, seq: 3 }), block);
  assert.equal((await calls(main, "audio_output_push")).length, before);
});

test("a second device that fails to open falls back and the choice rejects", async () => {
  await settings.evaluate((d) => window.audio.selectOutputDevice(d), usb);
  await until("the main window on the mixer again", () => playsNative(main));
  await settings.evaluate(() => window.__failIds.push("hw:2"));
  const failure = await settings.evaluate((d) => window.audio.selectOutputDevice(d).then(() => "resolved", (e) => String(e)), hdmi);
  assert.equal(failure, "出力デバイスが見つかりません");
  await until("the main window on the page", async () => !(await playsNative(main)));
  assert.deepEqual(await state(main), { selected: usb, fallback: "出力デバイスが見つかりません" });
  assert.deepEqual(await state(settings), { selected: usb, fallback: "出力デバイスが見つかりません" });
});

test("choosing the system's default plays on the page in every window", async () => {
  await settings.evaluate(() => window.audio.selectOutputDevice(null));
  await until("the main window cleared", async () => (await state(main)).selected === null);
  assert.equal(await playsNative(main), false);
  assert.deepEqual((await calls(settings, "audio_output_select")).at(-1), { id: null });
  assert.equal(await settings.evaluate(() => localStorage.getItem("orvek.audio.device")), null);
});
