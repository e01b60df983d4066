// The whole page in Chromium against the real console playing the line-day plan at the recording's own pace,
// 1600 × 1000, the first layout (waterfall, channel table and the log lists shown): the time from opening the
// page to its first list rows, the long tasks of the idle live page, and scrolling the downlink frames list end
// to end (frames a second, long tasks), with the main thread's time split into script, style, layout and the rest (paint and the browser's own).
// Figures, never a verdict: run it on a quiet machine and say the load (printed first).
// ORVEK_BUILD_DIR=… node bench/page.bench.mjs [--seconds 90] [--fill 40] [--json]

import { loadavg } from "node:os";
import { launchBrowser, pageAddress, rpc, scratchHome, startConsole, stopProcess, until } from "../e2e/harness.mjs";

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const seconds = arg("--seconds", 120);
const fillSeconds = arg("--fill", 40);

// The page's main-thread time while `run` runs, from the browser's own counters (CDP Performance metrics, in
// ms): scripts, style recalculation, layout, and the rest of its tasks (paint, compositing updates, garbage
// collection and the browser's own work).
async function traced(page, run) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const read = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const a = await read();
  const result = await run();
  const b = await read();
  const d = (k) => (b[k] - a[k]) * 1000;
  const ms = { script: d("ScriptDuration"), style: d("RecalcStyleDuration"), layout: d("LayoutDuration"), tasks: d("TaskDuration") };
  ms.other = ms.tasks - ms.script - ms.style - ms.layout;
  await cdp.detach();
  return { result, ms };
}

// With --trace: the browser's trace of `run`, the main thread's events by name, each with the time spent in it
// outside its children (self time, ms), the largest first.
async function selfTimes(page, run) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  const result = await run();
  await cdp.send("Tracing.end");
  await done;
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const busiest = new Map();
  for (const e of events) if (e.ph === "X" && e.name === "RunTask" && mains.has(`${e.pid}:${e.tid}`)) busiest.set(`${e.pid}:${e.tid}`, (busiest.get(`${e.pid}:${e.tid}`) ?? 0) + e.dur);
  const main = [...busiest.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  const xs = events.filter((e) => e.ph === "X" && e.dur !== undefined && `${e.pid}:${e.tid}` === main).sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  // Each event's children: the events that start inside it on the same thread.
  const stack = [];
  const childOf = new Map();
  for (const e of xs) {
    while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur <= e.ts) stack.pop();
    if (stack.length) childOf.set(stack[stack.length - 1], (childOf.get(stack[stack.length - 1]) ?? 0) + e.dur);
    stack.push(e);
  }
  const self = new Map();
  for (const e of xs) self.set(e.name, (self.get(e.name) ?? 0) + (e.dur - (childOf.get(e) ?? 0)) / 1000);
  await cdp.detach();
  return { result, top: [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12) };
}
const trace = process.argv.includes("--trace");

const longTasksSince = (page, t) => page.evaluate((t) => window.__longTasks.filter((e) => e.startTime >= t).map((e) => e.duration), t);
const summary = (xs) => ({ count: xs.length, longest: Math.max(0, ...xs), total: xs.reduce((a, b) => a + b, 0) });

console.log(`# load average ${loadavg().map((x) => x.toFixed(2)).join(" ")} (the machine is shared: figures vary with it)`);
const scratch = scratchHome({ seconds, plan: "line-day", radio: { label: "試験受信機" } });
const server = await startConsole(scratch);
const front = await pageAddress(server);
const { browser } = await launchBrowser();
const out = {};
try {
  const config = (await rpc(server.url, "load_config_cmd")).body;
  const applied = await rpc(server.url, "apply_config", { config });
  if (applied.status !== 200) throw new Error(`apply_config: ${JSON.stringify(applied.body)}`);
  const context = await browser.newContext({ httpCredentials: { username: "listener", password: "e2e-パスワード" }, locale: "ja-JP", viewport: { width: 1600, height: 1000 } });
  const page = await context.newPage();
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__longTasks.push(e))).observe({ type: "longtask", buffered: true });
    // The page's own clock (from the navigation's start) at its first list row and at its socket's first message.
    const seen = new MutationObserver(() => {
      if (!document.querySelector('[role="listitem"]')) return;
      window.__firstRow = performance.now();
      seen.disconnect();
    });
    seen.observe(document, { childList: true, subtree: true });
    const Socket = window.WebSocket;
    window.WebSocket = class extends Socket {
      constructor(...a) {
        super(...a);
        this.addEventListener("message", () => (window.__firstMessage ??= performance.now()), { once: true });
      }
    };
  });
  const frames = page.getByRole("region", { name: "生フレーム ↓", exact: true });
  const rows = async () => Number(((await frames.getByText(/^[\d,]+ 行$/).textContent({ timeout: 1000 })) ?? "0").replace(/[, 行]/g, ""));
  const opened = Date.now();
  await page.goto(front.url + "/");
  await until("first frame rows", async () => (await frames.locator('[role="listitem"]').count()) > 0, 60_000);
  out.firstRowsMs = Date.now() - opened;
  out.firstRowPageMs = await page.evaluate(() => window.__firstRow);
  out.firstMessagePageMs = await page.evaluate(() => window.__firstMessage);

  // The idle live page: 10 s untouched.
  await page.waitForTimeout(fillSeconds * 1000);
  const idleFrom = await page.evaluate(() => performance.now());
  const idle = await traced(page, () => page.waitForTimeout(10_000));
  out.idle = { ...summary(await longTasksSince(page, idleFrom)), ms: idle.ms };

  out.rows = await rows();
  const scrollFrom = await page.evaluate(() => performance.now());
  const scrollOnce = () =>
    frames.evaluate(async (region) => {
      const box = region.querySelector('[role="list"]').parentElement;
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const t0 = performance.now();
      let steps = 0;
      for (const target of [box.scrollHeight, 0]) {
        const step = (target > box.scrollTop ? 1 : -1) * 120;
        while (Math.abs(box.scrollTop - target) > 1) {
          const before = box.scrollTop;
          box.scrollTop = step > 0 ? Math.min(target, before + step) : Math.max(target, before + step);
          await frame();
          steps++;
          if (box.scrollTop === before) break;
        }
      }
      return { steps, seconds: (performance.now() - t0) / 1000 };
    });
  const scroll = await traced(page, scrollOnce);
  out.scroll = { ...summary(await longTasksSince(page, scrollFrom)), fps: scroll.result.steps / scroll.result.seconds, ...scroll.result, ms: scroll.ms };
  if (trace) out.scrollSelfMs = (await selfTimes(page, scrollOnce)).top;
  await context.close();
} finally {
  await browser.close();
  await front.close();
  await stopProcess(server.proc);
  scratch.cleanup();
}

if (process.argv.includes("--json")) console.log(JSON.stringify(out, null, 2));
else {
  const ms = (m) => Object.entries(m).map(([k, v]) => `${k} ${v.toFixed(0)}`).join(", ");
  console.log(
    `first rows ${out.firstRowPageMs.toFixed(0)} ms after the navigation's start by the page's clock (goal 2,000; the event socket's first message at ${out.firstMessagePageMs.toFixed(0)} ms), ${out.firstRowsMs} ms as the driver saw it`,
  );
  console.log(`idle 10 s: ${out.idle.count} long tasks, longest ${out.idle.longest.toFixed(0)} ms (goal none over 50); main thread ms: ${ms(out.idle.ms)}`);
  if (out.scrollSelfMs) console.log(`a second scroll, traced: self time ms by event: ${out.scrollSelfMs.map(([n, v]) => `${n} ${v.toFixed(0)}`).join(", ")}`);
  console.log(
    `scroll ${out.rows} rows end to end and back: ${out.scroll.fps.toFixed(1)} frames/s (goal 50), ${out.scroll.count} long tasks, longest ${out.scroll.longest.toFixed(0)} ms, total ${out.scroll.total.toFixed(0)} ms in ${out.scroll.seconds.toFixed(1)} s; main thread ms: ${ms(out.scroll.ms)}`,
  );
}
