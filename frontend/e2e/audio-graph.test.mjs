// The engine's audio graph in Chromium: left, right and both rendered offline and measured, and a context that
// waits for a gesture dropping blocks until it runs.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { serveAudioPage } from "./built-page.mjs";
import { launchBrowser, until } from "./harness.mjs";

let site, browser, page;

before(async () => {
  site = await serveAudioPage();
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage();
  await page.goto(site.url);
  await page.waitForFunction(() => window.audioPageReady === true);
});

after(async () => {
  await browser?.close();
  await site?.close();
});

test("left, right and both place a mono block on the stereo output with no centre loss", async () => {
  const renders = await page.evaluate(async () => {
    const { AudioEngine } = window.audio;
    const render = async (pan) => {
      const offline = new OfflineAudioContext(2, 8000, 8000);
      // An offline context reads as suspended until it renders; the engine must schedule on it.
      Object.defineProperty(offline, "state", { get: () => "running" });
      const engine = new AudioEngine({ ctxFactory: () => offline });
      engine.setTrackPan("v1", pan);
      // 0.3 s of a 400 Hz tone at a quarter of full scale, under the compressor's threshold.
      const pcm = Array.from({ length: 2400 }, (_, i) => Math.round(8192 * Math.sin((2 * Math.PI * 400 * i) / 8000)));
      engine.push("v1", pcm);
      const out = await offline.startRendering();
      const rms = (ch) => {
        const d = out.getChannelData(ch);
        let s = 0;
        for (const x of d) s += x * x;
        return Math.sqrt(s / d.length);
      };
      return [rms(0), rms(1)];
    };
    return { left: await render("left"), right: await render("right"), both: await render("both") };
  });
  const level = renders.left[0];
  assert.ok(level > 0.05, `left channel of "left": ${level}`);
  const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 0.01 * level, `${what}: ${a} against ${b}`);
  assert.ok(renders.left[1] < 1e-4 * level, `right channel of "left": ${renders.left[1]}`);
  near(renders.right[1], level, 'right channel of "right"');
  assert.ok(renders.right[0] < 1e-4 * level, `left channel of "right": ${renders.right[0]}`);
  near(renders.both[0], level, 'left channel of "both"');
  near(renders.both[1], level, 'right channel of "both"');
});

test("a context that waits for a gesture drops blocks and asks to resume; once it runs blocks are scheduled", async () => {
  const first = await page.evaluate(() => {
    const w = window;
    w.__starts = 0;
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...a) {
      w.__starts++;
      return start.apply(this, a);
    };
    // As a browser makes it before any gesture: suspended from the start.
    const engine = new w.audio.AudioEngine({
      ctxFactory: () => {
        const c = new AudioContext({ sampleRate: 8000 });
        void c.suspend();
        return c;
      },
    });
    w.__engine = engine;
    for (let i = 0; i < 5; i++) engine.push("v1", new Array(160).fill(100));
    return { starts: w.__starts, tracks: engine.tracks.size };
  });
  assert.deepEqual(first, { starts: 0, tracks: 0 });
  await until("the context running after the engine asked", () => page.evaluate(() => window.__engine.ctx.state === "running"));
  const scheduled = await page.evaluate(() => {
    const before = window.__starts;
    for (let i = 0; i < 5; i++) window.__engine.push("v1", new Array(160).fill(100));
    return window.__starts - before;
  });
  assert.equal(scheduled, 5);
});
