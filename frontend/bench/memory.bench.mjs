// The page's memory on a busy line, in Chromium: the console plays line-day as fast as the engine takes it
// (speed 0, resumed at each end, as bench/soak.sh does) while one page is open; every --every seconds the
// page's JS heap (used, after no forced collection), its DOM counters (documents, nodes, listeners: detached
// nodes count too) and the renderer's RSS are printed, and at each --snap minute a heap snapshot is taken after
// a forced collection and summed by constructor; the last snapshot's growth over the first, the largest first.
// Figures, never a verdict: say the load (printed first).
// ORVEK_BUILD_DIR=… node bench/memory.bench.mjs [--minutes 15] [--every 30] [--snap 3,15] [--rec FILE] [--keep DIR]
//   [--profile S] [--alloc S]

import { readdirSync, readFileSync, writeFileSync, createWriteStream, mkdirSync, existsSync } from "node:fs";
import { loadavg } from "node:os";
import path from "node:path";
import WebSocket from "ws";
import { basicAuth, launchBrowser, pageAddress, root, rpc, scratchHome, startConsole, stopProcess, tools } from "../e2e/harness.mjs";
import { spawnSync } from "node:child_process";

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : dflt;
};
const minutes = Number(arg("--minutes", 15));
const every = Number(arg("--every", 30));
const snaps = String(arg("--snap", "3,15")).split(",").map(Number);
const keep = arg("--keep", path.join(root, "build/memory-bench"));
// With --profile S: after the first sample past a minute, S seconds of the page's CPU profile, its functions by
// self time (the busiest first).
const profileSeconds = Number(arg("--profile", 0));
// With --alloc S: after the first sample past a minute, S seconds of the page's allocation sampling, collected
// objects included: the rate in MB/s and the functions that allocated the most (their own allocations).
const allocSeconds = Number(arg("--alloc", 0));
mkdirSync(keep, { recursive: true });

const say = (t) => console.log(t);
say(`# load average ${loadavg().map((x) => x.toFixed(2)).join(" ")} (the machine is shared: figures vary with it)`);

// The soak's recording when there is one (10 minutes of line-day), else 120 s made here.
let rec = arg("--rec", path.join(root, "build/soak/line-day-600.cu8"));
const scratch = scratchHome({ seconds: 1, plan: "sample-plan" });
if (!existsSync(rec)) {
  rec = path.join(scratch.home, "line-day.cu8");
  const g = spawnSync(tools.txgen, ["--plan", path.join(root, "tools/txgen/plans/line-day.toml"), "--out", rec, "--seconds", "120"]);
  if (g.status !== 0) throw new Error(`txgen: ${g.stderr}`);
}
const server = await startConsole(scratch);
const front = await pageAddress(server);
const { browser, context } = await launchBrowser();

const config = {
  radios: [
    {
      id: "r1",
      label: "試験受信機",
      device: { type: "cu8", path: rec },
      center_hz: 158000000,
      sample_rate: 2048000,
      gain: { type: "none" },
      preset: "sample-plan",
      monitored: ["d1", "v1", "u1", "c1"],
    },
  ],
  output: { dir: scratch.out, write_frames: true, write_events: true, write_audio: true },
};

function rendererPids() {
  const out = [];
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d)))
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (cmd.includes("--type=renderer") && !cmd.includes("--extension-process")) out.push(Number(pid));
    } catch {}
  return out;
}
const rssMiB = (pid) => {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]) / 1024;
  } catch {
    return NaN;
  }
};

// A snapshot summed by node type and name (strings by type only), each with its count and self size.
function summarise(file) {
  const snap = JSON.parse(readFileSync(file, "utf8"));
  const m = snap.snapshot.meta;
  const nf = m.node_fields.length;
  const types = m.node_types[0];
  const ti = m.node_fields.indexOf("type");
  const ni = m.node_fields.indexOf("name");
  const si = m.node_fields.indexOf("self_size");
  const byKey = new Map();
  const nodes = snap.nodes;
  for (let i = 0; i < nodes.length; i += nf) {
    const type = types[nodes[i + ti]];
    const name = snap.strings[nodes[i + ni]];
    const key = /string|number|code|hidden|array|native|synthetic/.test(type) && type !== "native" ? type + (type === "array" || type === "hidden" ? ":" + name.slice(0, 60) : "") : `${type}:${name.slice(0, 80)}`;
    const e = byKey.get(key) ?? { count: 0, size: 0 };
    e.count++;
    e.size += nodes[i + si];
    byKey.set(key, e);
  }
  return byKey;
}

async function heapSnapshot(cdp, file) {
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const out = createWriteStream(file);
  const onChunk = (e) => out.write(e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", onChunk);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false, captureNumericValue: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", onChunk);
  await new Promise((r) => out.end(r));
}

async function profile(cdp, seconds) {
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
  await cdp.send("Profiler.start");
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const { profile: p } = await cdp.send("Profiler.stop");
  const dt = new Map();
  for (let i = 0; i < p.samples.length; i++) dt.set(p.samples[i], (dt.get(p.samples[i]) ?? 0) + (p.timeDeltas[i] ?? 0));
  const self = new Map();
  let total = 0;
  for (const n of p.nodes) {
    const t = (dt.get(n.id) ?? 0) / 1000;
    total += t;
    const f = n.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + t);
  }
  say(`# CPU profile, ${seconds} s: ${total.toFixed(0)} ms sampled; by self time`);
  for (const [k, t] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) say(`${t.toFixed(0).padStart(7)} ms ${((t / total) * 100).toFixed(1).padStart(5)} %  ${k}`);
  writeFileSync(path.join(keep, "page.cpuprofile"), JSON.stringify(p));
}

async function allocations(cdp, seconds) {
  await cdp.send("HeapProfiler.enable");
  await cdp.send("HeapProfiler.startSampling", {
    samplingInterval: 16384,
    includeObjectsCollectedByMajorGC: true,
    includeObjectsCollectedByMinorGC: true,
  });
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const { profile: p } = await cdp.send("HeapProfiler.stopSampling");
  const self = new Map();
  let total = 0;
  const walk = (n) => {
    const f = n.callFrame;
    const key = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber + 1}:${f.columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + n.selfSize);
    total += n.selfSize;
    for (const c of n.children) walk(c);
  };
  walk(p.head);
  say(`# allocations, ${seconds} s: ${(total / 1e6).toFixed(1)} MB sampled, ${(total / 1e6 / seconds).toFixed(2)} MB/s; by own allocations`);
  for (const [k, b] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30))
    say(`${(b / 1e6).toFixed(2).padStart(8)} MB ${((b / total) * 100).toFixed(1).padStart(5)} %  ${k}`);
  writeFileSync(path.join(keep, "page.heapprofile"), JSON.stringify(p));
}

let passes = 0;
let watching = true;
let watch = null;
const openWatch = () => {
  watch = new WebSocket(server.url.replace("http", "ws") + "/api/events", { headers: { Authorization: basicAuth(), Origin: server.url } });
  let resumed = false;
  watch.on("message", (data, binary) => {
    if (binary) return;
    try {
      const e = JSON.parse(String(data));
      for (const one of Array.isArray(e) ? e : [e])
        if (one?.type === "radio_status" && one.playback) {
          if (one.playback.ended && !resumed) {
            resumed = true;
            passes++;
            void rpc(server.url, "cu8_control", { radioId: "r1", command: { type: "resume" } });
          } else if (!one.playback.ended) resumed = false;
        }
    } catch {}
  });
  watch.on("error", () => {});
  watch.on("close", () => watching && setTimeout(openWatch, 500));
};

try {
  const applied = await rpc(server.url, "apply_config", { config });
  if (applied.status !== 200) throw new Error(`apply_config: ${JSON.stringify(applied.body)}`);
  await rpc(server.url, "cu8_control", { radioId: "r1", command: { type: "speed", speed: 0 } });
  openWatch();
  const before = new Set(rendererPids());
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(front.url + "/");
  const renderer = rendererPids().find((p) => !before.has(p)) ?? rendererPids()[0];
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const t0 = Date.now();
  const samples = [];
  const summaries = [];
  let nextSnap = 0;
  let profiled = false;
  let sampled = false;
  say("min\tJS used MiB\tJS total MiB\tdocuments\tnodes\tlisteners\trenderer RSS MiB\tpasses");
  while (Date.now() - t0 < minutes * 60_000) {
    const at = (Date.now() - t0) / 60_000;
    const heap = await cdp.send("Runtime.getHeapUsage");
    const dom = await cdp.send("Memory.getDOMCounters");
    const s = { at, used: heap.usedSize / 2 ** 20, total: heap.totalSize / 2 ** 20, ...dom, rss: rssMiB(renderer), passes };
    samples.push(s);
    say([at.toFixed(1), s.used.toFixed(1), s.total.toFixed(1), s.documents, s.nodes, s.jsEventListeners, s.rss.toFixed(1), passes].join("\t"));
    if (profileSeconds > 0 && at >= 1 && !profiled) {
      profiled = true;
      await profile(cdp, profileSeconds);
    }
    if (allocSeconds > 0 && at >= 1 && !sampled) {
      sampled = true;
      await allocations(cdp, allocSeconds);
    }
    if (nextSnap < snaps.length && at >= snaps[nextSnap]) {
      const file = path.join(keep, `page-${snaps[nextSnap]}min.heapsnapshot`);
      await heapSnapshot(cdp, file);
      const sum = summarise(file);
      const total = [...sum.values()].reduce((a, e) => a + e.size, 0);
      say(`# snapshot at ${at.toFixed(1)} min: ${(total / 2 ** 20).toFixed(1)} MiB live in ${[...sum.values()].reduce((a, e) => a + e.count, 0)} nodes (${file})`);
      summaries.push({ at, sum });
      nextSnap++;
    }
    await new Promise((r) => setTimeout(r, every * 1000));
  }
  writeFileSync(path.join(keep, "samples.json"), JSON.stringify(samples));
  if (summaries.length >= 2) {
    const a = summaries[0].sum;
    const b = summaries[summaries.length - 1].sum;
    const rows = [];
    for (const key of new Set([...a.keys(), ...b.keys()])) {
      const x = a.get(key) ?? { count: 0, size: 0 };
      const y = b.get(key) ?? { count: 0, size: 0 };
      rows.push({ key, dCount: y.count - x.count, dSize: y.size - x.size, count: y.count, size: y.size });
    }
    rows.sort((p, q) => Math.abs(q.dSize) - Math.abs(p.dSize));
    say(`# growth from ${summaries[0].at.toFixed(1)} to ${summaries[summaries.length - 1].at.toFixed(1)} min, by constructor (self sizes)`);
    say("Δ KiB\tΔ count\tKiB\tcount\tconstructor");
    for (const r of rows.slice(0, 30)) say(`${(r.dSize / 1024).toFixed(1)}\t${r.dCount}\t${(r.size / 1024).toFixed(1)}\t${r.count}\t${r.key}`);
    say("# largest at the last snapshot");
    for (const r of rows.sort((p, q) => q.size - p.size).slice(0, 20)) say(`${(r.size / 1024).toFixed(1)} KiB\t${r.count}\t${r.key}`);
  }
} finally {
  watching = false;
  watch?.terminate();
  await browser.close();
  await front.close();
  await stopProcess(server.proc);
  scratch.cleanup();
}
process.exit(0);
