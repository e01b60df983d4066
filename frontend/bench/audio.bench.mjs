// Cost of one live voice block in Chromium with eight voice channels: the page's path (the owner rule, the heard
// list, the engine's scheduling on a running 8000 Hz context), beside a bare loop that builds and starts the same
// buffer sources. Each block is timed with performance marks.
// node bench/audio.bench.mjs [--json]

import { chromium } from "playwright-core";
import { serveAudioPage } from "../e2e/built-page.mjs";

const site = await serveAudioPage();
const browser = await chromium.launch({
  executablePath: process.env.ORVEK_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const results = {};
try {
  for (const mode of ["engine", "bare", "engine", "bare"]) {
    const page = await browser.newPage();
    await page.goto(site.url);
    await page.waitForFunction(() => window.audioPageReady === true);
    const r = await page.evaluate(async (mode) => {
      const channels = Array.from({ length: 8 }, (_, i) => `v${i + 1}`);
      // 20 ms blocks, as the voice decoder hands them out.
      const pcm = Array.from({ length: 160 }, (_, i) => Math.round(8000 * Math.sin(i / 3)));
      let ctx, gains;
      const playAt = channels.map(() => 0);
      // A fresh context per round keeps every track below its 2 s bound; made outside the marks.
      const fresh = () => {
        if (mode === "engine") {
          audio.audioEngine.stop();
          audio.audioEngine.resume();
          return;
        }
        void ctx?.close();
        ctx = new AudioContext({ sampleRate: 8000 });
        const master = ctx.createGain();
        master.connect(ctx.destination);
        gains = channels.map(() => {
          const g = ctx.createGain();
          g.connect(master);
          return g;
        });
        playAt.fill(0);
      };
      const bare = (i) => {
        const buf = ctx.createBuffer(1, pcm.length, 8000);
        const d = buf.getChannelData(0);
        for (let k = 0; k < pcm.length; k++) d[k] = pcm[k] / 32768;
        const src = ctx.createBufferSource();
        src.buffer = buf;
        src.connect(gains[i]);
        const at = Math.max(playAt[i], ctx.currentTime + 0.05);
        src.start(at);
        playAt[i] = at + buf.duration;
      };
      const { audio } = window;
      const engine = (i) => audio.onAudioEvent({ radio_id: "r1", channel_id: channels[i], seq: 0, pcm });
      const run = mode === "engine" ? engine : bare;
      // Warm-up, then rounds of 50 blocks per channel (1 s of audio each).
      fresh();
      for (let i = 0; i < 8 * 20; i++) run(i % 8);
      const times = [];
      for (let round = 0; round < 20; round++) {
        await new Promise((r) => setTimeout(r, 0));
        fresh();
        for (let b = 0; b < 50; b++)
          for (let i = 0; i < 8; i++) {
            performance.mark("block-start");
            run(i);
            performance.mark("block-end");
            times.push(performance.measure("block", "block-start", "block-end").duration);
          }
        performance.clearMarks();
        performance.clearMeasures();
      }
      times.sort((a, b) => a - b);
      const mean = times.reduce((s, x) => s + x, 0) / times.length;
      return { isolated: crossOriginIsolated, blocks: times.length, meanMs: mean, p50Ms: times[Math.floor(times.length * 0.5)], p95Ms: times[Math.floor(times.length * 0.95)], maxMs: times.at(-1) };
    }, mode);
    // The second run of each mode counts: the first warms the browser's caches.
    results[mode] = r;
    await page.close();
  }
} finally {
  await browser.close();
  await site.close();
}

if (process.argv.includes("--json")) console.log(JSON.stringify(results, null, 2));
else {
  for (const [name, r] of Object.entries(results))
    console.log(name.padEnd(7), `blocks=${r.blocks} mean=${r.meanMs.toFixed(4)} ms p50=${r.p50Ms.toFixed(4)} ms p95=${r.p95Ms.toFixed(4)} ms max=${r.maxMs.toFixed(3)} ms`);
  console.log(`mean engine/bare: ${(results.engine.meanMs / results.bare.meanMs).toFixed(2)}`);
}
