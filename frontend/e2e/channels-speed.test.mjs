// The channel table's and the constellation panel's cost in Chromium with 20 channels on two receivers, fed
// through an injected event socket for 10 s: frames, rx_quality twice a second and a constellation snapshot of
// 256 points per channel a second. Reported, as times are not asserted in tests: the table's render time per
// second (performance measures; goal under 10 ms) and the page's main-thread busy time against a bare DOM
// update of the same 20 plots once a second in the same page (goal within 1.5×).

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { injectSocket, launchBrowser, mainThreadBusy, pageAddress, scratchHome, startConsole, stopProcess } from "./harness.mjs";

let scratch, server, front, browser, page, busy;
const SECONDS = 10;

function preset(id, centre) {
  let text = `format = 1\nlabel = "${id}"\ncenter_hz = ${centre}\ntables = "orv-std"\n`;
  for (let i = 0; i < 10; i++)
    text += `\n[[channels]]\nid = "${id}${i}"\nname = "${id} ${i}"\nfreq_hz = ${centre + 100_000 + i * 25_000}\ndirection = "down"\nkind = "data"\ngroup = "${id.toUpperCase()}${i}"\n`;
  return text;
}

before(async () => {
  scratch = scratchHome({ seconds: 1 });
  mkdirSync(path.join(scratch.data, "presets"));
  writeFileSync(path.join(scratch.data, "presets", "pa.toml"), preset("pa", 158_000_000));
  writeFileSync(path.join(scratch.data, "presets", "pb.toml"), preset("pb", 160_000_000));
  const file = path.join(scratch.data, "config.json");
  const config = JSON.parse(readFileSync(file, "utf8"));
  const base = config.radios[0];
  const ids = (p) => Array.from({ length: 10 }, (_, i) => `${p}${i}`);
  config.radios = [
    { ...base, id: "r1", preset: "pa", center_hz: 158_000_000, monitored: ids("pa") },
    { ...base, id: "r2", label: "二台目", preset: "pb", center_hz: 160_000_000, monitored: ids("pb") },
  ];
  writeFileSync(file, JSON.stringify(config));
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage({ viewport: { width: 1280, height: 1000 } });
  await injectSocket(page);
  await page.goto(front.url + "/");
  await page.getByTestId("channel-pb9").waitFor();
  // the constellation shares the channel table's group: its tab shows it (the table goes on rendering)
  await page.locator(".dv-tab", { hasText: "コンスタレーション" }).click();
  busy = await mainThreadBusy(page);
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

test("20 channels on two receivers: the table's and the constellation panel's cost", async (t) => {
  const fed = await busy(() =>
    page.evaluate(async (SECONDS) => {
      const s = window.__socket;
      const send = (e) => s.onmessage({ data: JSON.stringify(e) });
      const chans = { r1: Array.from({ length: 10 }, (_, i) => `pa${i}`), r2: Array.from({ length: 10 }, (_, i) => `pb${i}`) };
      const counters = {};
      const pts = () => Array.from({ length: 256 }, (_, i) => [Math.cos((i % 4) * 1.5708) + 0.1 * Math.random(), Math.sin((i % 4) * 1.5708) + 0.1 * Math.random()]);
      performance.clearMeasures("channel-table");
      const start = performance.now();
      let step = 0;
      await new Promise((resolve) => {
        const tick = () => {
          step++;
          for (const [radio, list] of Object.entries(chans)) {
            for (const ch of list) {
              const rec = { ts: "2026-12-15T12:00:00.000+09:00", radio, ch, dir: "down", kind: "data", payload_hex: "00" };
              send({ type: "frame", channel_id: ch, rec });
            }
            if (step % 5 === 0)
              send({
                type: "rx_quality",
                radio_id: radio,
                channels: list.map((ch) => {
                  const c = (counters[ch] = (counters[ch] ?? 0) + 50);
                  return { ch, expected: c, verified: Math.floor(c * 0.9), frames: c, sync_full: c };
                }),
                input: { clipped: 0, samples: step * 1000, gain: 30, auto: "manual" },
              });
            if (step % 10 === 0) for (const ch of list) send({ type: "constellation", channel_id: ch, points: pts(), evm: 0.08, eq_points: pts(), eq_evm: 0.06 });
          }
          if (performance.now() - start < SECONDS * 1000) setTimeout(tick, 100);
          else resolve();
        };
        tick();
      });
      const table = performance.getEntriesByName("channel-table").filter((e) => e.startTime >= start);
      const rows = document.querySelectorAll('[data-testid^="constellation-"]').length;
      return { tableMs: table.reduce((n, e) => n + e.duration, 0), renders: table.length, rows };
    }, SECONDS),
  );
  const bare = await busy(() =>
    page.evaluate(async (SECONDS) => {
      const box = document.createElement("div");
      document.body.appendChild(box);
      const ns = "http://www.w3.org/2000/svg";
      const plots = Array.from({ length: 20 }, () => {
        const svg = document.createElementNS(ns, "svg");
        svg.setAttribute("width", "64");
        svg.setAttribute("height", "64");
        box.appendChild(svg);
        return svg;
      });
      const start = performance.now();
      await new Promise((resolve) => {
        const tick = () => {
          for (const svg of plots) {
            svg.replaceChildren(
              ...Array.from({ length: 256 }, () => {
                const c = document.createElementNS(ns, "circle");
                c.setAttribute("cx", String(32 + 17.92 * Math.random()));
                c.setAttribute("cy", String(32 - 17.92 * Math.random()));
                c.setAttribute("r", "1.1");
                c.setAttribute("fill-opacity", "0.55");
                return c;
              }),
            );
          }
          if (performance.now() - start < SECONDS * 1000) setTimeout(tick, 1000);
          else resolve();
        };
        tick();
      });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      box.remove();
    }, SECONDS),
  );
  const r = fed.result;
  t.diagnostic(
    `table: ${r.renders} renders, ${(r.tableMs / SECONDS).toFixed(1)} ms per second; ${r.rows} constellation rows; ` +
      `page busy ${((fed.busy / SECONDS) * 100).toFixed(1)} %, bare plot update ${((bare.busy / SECONDS) * 100).toFixed(1)} %, ` +
      `ratio ${(fed.busy / bare.busy).toFixed(2)}`,
  );
  assert.equal(r.rows, 20);
});
