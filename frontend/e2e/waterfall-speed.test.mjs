// The waterfall's cost in Chromium: two views fed 100 rows a second each of 1024 bins for 10 s through an
// injected event socket (binary rows, as the console sends them), against a bare canvas loop in the same page
// doing the same image copy (between two canvases, as the history does), putImageData and screen draw for
// every row. Checked: every row kept. Reported, as times are not asserted in tests: the longest task, the
// 95th percentile of the frame intervals and the main-thread busy time against the bare loop's (goals: no
// task over 50 ms, 20 ms, 1.25×).

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { injectSocket, launchBrowser, mainThreadBusy, pageAddress, scratchHome, startConsole, stopProcess } from "./harness.mjs";

let scratch, server, front, browser, page, busy;

before(async () => {
  scratch = scratchHome({ seconds: 1 });
  const file = path.join(scratch.data, "config.json");
  const config = JSON.parse(readFileSync(file, "utf8"));
  config.radios.push({ ...config.radios[0], id: "r2", label: "二台目" });
  writeFileSync(file, JSON.stringify(config));
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage({ viewport: { width: 1280, height: 1000 } });
  await injectSocket(page);
  await page.addInitScript(() => {
    const w = window;
    // Calls step(n) for n = 0 .. seconds × rate - 1 at the given rate, each call a task of its own as each
    // socket message is; a step that falls behind is made up for at once, still one task each.
    w.__paced = (seconds, rate, step) =>
      new Promise((resolve) => {
        const total = seconds * rate;
        const start = performance.now();
        const ch = new MessageChannel();
        let sent = 0;
        let done = 0;
        ch.port1.onmessage = () => {
          step(done++);
          if (done === total) resolve();
        };
        const tick = () => {
          const due = Math.min(total, Math.floor(((performance.now() - start) / 1000) * rate));
          for (; sent < due; sent++) ch.port2.postMessage(0);
          if (sent < total) setTimeout(tick, 5);
        };
        tick();
      });
  });
  await page.goto(front.url + "/");
  await page.getByTestId("wf-canvas-r2").waitFor();
  busy = await mainThreadBusy(page);
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const SECONDS = 10;
const RATE = 100;

test("two waterfalls at 100 rows a second each keep every row; their cost against a bare canvas loop", async (t) => {
  const fed = await busy(() =>
    page.evaluate(
      async ({ SECONDS, RATE }) => {
        const w = window;
        const rows = (id) =>
          Array.from({ length: 8 }, (_, k) => {
            const enc = new TextEncoder().encode(id);
            const buf = new ArrayBuffer(1 + 8 + 8 + 4 + 2 + enc.length + 1024 * 4);
            const v = new DataView(buf);
            let p = 0;
            v.setUint8(p, 2), (p += 1);
            v.setUint32(p, k, true), v.setUint32(p + 4, 0, true), (p += 8);
            v.setUint32(p, 158_000_000 % 2 ** 32, true), v.setUint32(p + 4, Math.floor(158_000_000 / 2 ** 32), true), (p += 8);
            v.setUint32(p, 2_048_000, true), (p += 4);
            v.setUint16(p, enc.length, true), (p += 2);
            new Uint8Array(buf, p, enc.length).set(enc), (p += enc.length);
            for (let i = 0; i < 1024; i++, p += 4) v.setFloat32(p, -95 + 10 * Math.random() + (Math.abs(i - 300 - k) < 3 ? 40 : 0), true);
            return buf;
          });
        const feeds = { r1: rows("r1"), r2: rows("r2") };
        const intervals = [];
        let last = performance.now();
        let looping = true;
        const frame = (now) => {
          intervals.push(now - last);
          last = now;
          if (looping) requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
        const start = performance.now();
        const total = SECONDS * RATE;
        await w.__paced(SECONDS, RATE, (n) => {
          for (const id of ["r1", "r2"]) w.__socket.onmessage({ data: feeds[id][n % 8] });
        });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        looping = false;
        const kept = ["r1", "r2"].map((id) => Number(document.querySelector(`[data-testid="wf-canvas-${id}"]`).dataset.rows));
        const sorted = intervals.slice(1).sort((a, b) => a - b);
        const longTasks = w.__longTasks.filter((e) => e.startTime >= start).map((e) => e.duration);
        return { total, kept, p95: sorted[Math.floor(sorted.length * 0.95)], longest: Math.max(0, ...longTasks), longCount: longTasks.length };
      },
      { SECONDS, RATE },
    ),
  );
  const bare = await busy(() =>
    page.evaluate(
      async ({ SECONDS, RATE }) => {
        const views = [0, 1].map(() => {
          const screen = document.createElement("canvas");
          const size = document.querySelector('[data-testid="wf-canvas-r1"]').getBoundingClientRect();
          screen.width = Math.round(size.width);
          screen.height = Math.round(size.height);
          Object.assign(screen.style, { position: "fixed", left: "0", top: "0", width: `${size.width}px`, height: `${size.height}px` });
          document.body.appendChild(screen);
          const pair = [0, 1].map(() => {
            const c = document.createElement("canvas");
            c.width = 1024;
            c.height = 1024;
            const ctx = c.getContext("2d");
            ctx.globalCompositeOperation = "copy";
            return { c, ctx };
          });
          const row = pair[0].ctx.createImageData(1024, 1);
          for (let i = 0; i < row.data.length; i++) row.data[i] = (i * 37) & 255;
          return { screen, s: screen.getContext("2d"), pair, row, n: 0 };
        });
        await window.__paced(SECONDS, RATE, () => {
              for (const v of views) {
                const from = v.pair[v.n % 2];
                const to = v.pair[(v.n + 1) % 2];
                v.n++;
                to.ctx.drawImage(from.c, 0, 0, 1024, 1023, 0, 1, 1024, 1023);
                to.ctx.putImageData(v.row, 0, 0);
                v.s.clearRect(0, 0, v.screen.width, v.screen.height);
                v.s.drawImage(to.c, 0.5, 0, 1024, v.screen.height, 0, 0, v.screen.width, v.screen.height);
              }
        });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        views.forEach((v) => v.screen.remove());
      },
      { SECONDS, RATE },
    ),
  );
  const r = fed.result;
  const ratio = fed.busy / bare.busy;
  t.diagnostic(
    `page: ${r.kept.join(" and ")} of ${r.total} rows kept, busy ${((fed.busy / SECONDS) * 100).toFixed(1)} %, ` +
      `p95 frame interval ${r.p95.toFixed(1)} ms, ${r.longCount} long tasks (longest ${r.longest.toFixed(0)} ms); ` +
      `bare loop busy ${((bare.busy / SECONDS) * 100).toFixed(1)} %; ratio ${ratio.toFixed(2)}`,
  );
  assert.deepEqual(r.kept, [r.total, r.total]);
});
