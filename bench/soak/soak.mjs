// The soak and kill runs of bench/soak.sh (read its header). Node with the front end's own playwright-core and ws.
//
//   node bench/soak/soak.mjs soak --dir DIR --rec REC --listing LISTING --minutes M [--pages N (2)]
//   node bench/soak/soak.mjs kills --dir DIR --rec REC --kills K --seed S

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const requireUi = createRequire(path.join(root, "frontend/package.json"));
const { chromium } = requireUi("playwright-core");
const WebSocket = requireUi("ws");
const buildDir = process.env.ORVEK_BUILD_DIR ?? path.join(root, "build/release");
const program = path.join(buildDir, "bin/orvek-receiver");
const passwd = path.join(buildDir, "tools/console_passwd/console-passwd");
const USER = "soak";
const PASSWORD = "soak-" + Math.random().toString(36).slice(2);

const args = Object.fromEntries(
  process.argv.slice(3).reduce((a, v, i, all) => (i % 2 === 0 ? [...a, [v.replace(/^--/, ""), all[i + 1]]] : a), []),
);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const say = (text) => console.log(`soak: ${text}`);

// A small seeded generator, so a run's kill moments come back with its seed.
function rng(seed) {
  let s = seed >>> 0 || 1;
  return () => ((s = (Math.imul(s ^ (s >>> 15), 0x2c1b3c6d) + 0x6d2b79f5) >>> 0), s / 2 ** 32);
}

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function folders(dir) {
  const home = path.join(dir, "home");
  const settings = path.join(home, "config/jp.orvek.receiver");
  const out = path.join(dir, "captures");
  for (const d of [settings, path.join(home, "state"), path.join(home, "data"), out]) mkdirSync(d, { recursive: true });
  return { home, settings, out, log: path.join(dir, "program.log") };
}

function writeSettings(f, port) {
  const hash = spawnSync(passwd, { input: PASSWORD }).stdout.toString().trim();
  writeFileSync(path.join(f.settings, "web.json"), JSON.stringify({ enabled: true, port, hosts: ["127.0.0.1"], auth: { user: USER, password_hash: hash } }), { mode: 0o600 });
}

function configFor(f, rec, preset, label) {
  return {
    radios: [
      {
        id: "r1",
        label,
        device: { type: "cu8", path: rec },
        center_hz: 158000000,
        sample_rate: 2048000,
        gain: { type: "none" },
        preset,
        monitored: ["d1", "v1", "u1", "c1"],
      },
    ],
    output: { dir: f.out, write_frames: true, write_events: true, write_audio: true },
  };
}

// The program as scripts/run starts it: under Xvfb, in a process group of its own.
async function startProgram(f, port) {
  const { out: logFd } = { out: null };
  const env = { ...process.env, XDG_CONFIG_HOME: path.join(f.home, "config"), XDG_STATE_HOME: path.join(f.home, "state"), XDG_DATA_HOME: path.join(f.home, "data") };
  delete env.DISPLAY;
  const proc = spawn("xvfb-run", ["-a", program], { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let text = "";
  const keep = (d) => {
    text += d;
    writeFileSync(f.log, d, { flag: "a" });
  };
  proc.stdout.on("data", keep);
  proc.stderr.on("data", keep);
  const ended = new Promise((r) => proc.on("exit", (code, signal) => r(code ?? signal)));
  for (;;) {
    if (/web console を .* で待ち受けている/.test(text)) break;
    const failed = /web console を始められない: .*/.exec(text);
    if (failed) throw new Error(failed[0]);
    if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`the program ended: ${text}`);
    await sleep(100);
  }
  void logFd;
  return { proc, ended, url: `http://127.0.0.1:${port}`, log: () => text };
}

function killGroup(p, signal = "SIGKILL") {
  try {
    process.kill(-p.proc.pid, signal);
  } catch {}
  return p.ended;
}

// Stops the program itself with SIGTERM, as a logout or a service manager does (not its group: Xvfb must stay
// while it cleans up); what xvfb-run ends with, the program's own status.
function terminate(p) {
  const pid = programPid(p);
  if (pid !== null) process.kill(pid, "SIGTERM");
  return p.ended;
}

// The receiver process itself (Xvfb and xvfb-run beside it in the group).
function programPid(p) {
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const pgrp = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[2]);
      if (pgrp === p.proc.pid && readFileSync(`/proc/${pid}/comm`, "utf8").trim().startsWith("orvek-receiver")) return Number(pid);
    } catch {}
  }
  return null;
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return Number(m[1]);
  } catch {
    return null;  // gone
  }
}

// The window's renderer: the WebKitWebProcess children of the program (the largest, should there be several).
function rendererPid(pid) {
  let best = null;
  for (const child of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${child}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid !== pid || !readFileSync(`/proc/${child}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      if (best === null || rssKiB(Number(child)) > rssKiB(best)) best = Number(child);
    } catch {}
  }
  return best;
}

// Least-squares slope of (x seconds, y KiB) points, in MiB per minute.
function slope(points) {
  if (points.length < 2) return 0;
  const mx = points.reduce((a, p) => a + p.x, 0) / points.length;
  const my = points.reduce((a, p) => a + p.y, 0) / points.length;
  const num = points.reduce((a, p) => a + (p.x - mx) * (p.y - my), 0);
  const den = points.reduce((a, p) => a + (p.x - mx) ** 2, 0);
  return den === 0 ? 0 : ((num / den) * 60) / 1024;
}

// The samples after the warm-up cut into whole minutes (a last part shorter than half a minute is left out):
// each minute's highest and lowest sample, at its middle.
function minuteSpans(samples, warmup) {
  const after = samples.filter((r) => r.at >= warmup && r.kib !== null);
  const end = after.length ? after[after.length - 1].at : warmup;
  const out = [];
  for (let from = warmup; end - from >= 30; from += 60) {
    const s = after.filter((r) => r.at >= from && r.at < from + 60).map((r) => r.kib);
    if (s.length) out.push({ mid: from + 30, high: Math.max(...s), low: Math.min(...s) });
  }
  return out;
}

// A collection cycle of the page's JavaScript heap swings the renderer by tens of MiB within seconds, so one
// sample against another compares two points of a sawtooth. Growth is measured minute against minute: the
// highest sample of the first minute after the warm-up against the highest of each later minute (at most
// 10 % above it), with the fitted slopes of the per-minute highs and lows. The single sample at the end of the
// warm-up against the highest after it is printed beside it, not judged.
function growth(name, samples, warmupMs) {
  const warmup = warmupMs / 1000;
  const after = samples.filter((r) => r.at >= warmup && r.kib !== null);
  const mins = minuteSpans(samples, warmup);
  if (after.length === 0 || mins.length === 0) return { ok: false, text: `${name}: no samples after the warm-up` };
  const mib = (k) => (k / 1024).toFixed(1);
  const pct = (a, b) => ((a / b - 1) * 100).toFixed(1);
  const ref = mins[0].high;
  const worst = mins.reduce((w, m) => (m.high > w.high ? m : w), mins[0]);
  const ok = worst.high <= ref * 1.1;
  const highs = slope(mins.map((m) => ({ x: m.mid, y: m.high })));
  const lows = slope(mins.map((m) => ({ x: m.mid, y: m.low })));
  const first = after[0].kib;
  const peak = Math.max(...after.map((r) => r.kib));
  const all = slope(after.map((r) => ({ x: r.at, y: r.kib })));
  const at = (s) => (s / 60).toFixed(1);
  return {
    ok,
    text:
      `${name}: highest of the minute after ${at(warmup)} min ${mib(ref)} MiB, highest of a later minute ` +
      `${mib(worst.high)} MiB (minute from ${at(worst.mid - 30)} min, ${pct(worst.high, ref)} %) over ${mins.length} minutes; ` +
      `slope of the minute highs ${highs.toFixed(2)} MiB/min, of the lows ${lows.toFixed(2)} MiB/min: ${ok ? "ok" : "ABOVE 10 %"}\n` +
      `soak:   ${name} per minute (high/low MiB): ${mins.map((m) => `${mib(m.high)}/${mib(m.low)}`).join(" ")}\n` +
      `soak:   ${name}, one sample against the highest (not judged): at ${at(after[0].at)} min ${mib(first)} MiB, ` +
      `highest after it ${mib(peak)} MiB (${pct(peak, first)} %), slope of all samples ${all.toFixed(2)} MiB/min`,
  };
}

// Temporary files of the program's atomic writes (".<name>.<pid>-<n>-<hex>.tmp") anywhere under `dir`.
function strayTemporaries(dir) {
  if (!existsSync(dir)) return [];
  const found = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) found.push(...strayTemporaries(p));
    else if (/^\..+\.\d+-\d+-[0-9a-f]+\.tmp$/.test(e.name)) found.push(p);
  }
  return found;
}

// Every IQ recording has its side file, and the side file's samples are what the file holds, short of at most
// the last second and a half (a kill loses what the side file had not caught up with yet).
function iqProblems(out) {
  const problems = [];
  for (const cu8 of files(out, ".cu8")) {
    const side = cu8.replace(/\.cu8$/, ".json");
    if (!existsSync(side)) {
      problems.push(`${path.basename(cu8)} has no side file`);
      continue;
    }
    try {
      const s = JSON.parse(readFileSync(side, "utf8"));
      const size = statSync(cu8).size;
      const behind = size - 2 * s.samples;
      if (behind < 0 || behind > 3 * s.sample_rate)
        problems.push(`${path.basename(cu8)}: ${size} bytes, its side file says ${s.samples} samples`);
    } catch (e) {
      problems.push(`${path.basename(side)} does not read: ${e}`);
    }
  }
  return problems;
}

const authHeader = "Basic " + Buffer.from(`${USER}:${PASSWORD}`).toString("base64");
async function rpc(url, name, body = {}) {
  const res = await fetch(`${url}/api/rpc/${name}`, { method: "POST", headers: { "Content-Type": "application/json", Authorization: authHeader }, body: JSON.stringify(body) });
  const text = await res.text();
  if (res.status !== 200) throw new Error(`${name}: ${res.status} ${text}`);
  return text === "" ? null : JSON.parse(text);
}

// A page's event feed without the page: every frame and data record as it arrives.
function recordFeed(url, into) {
  const ws = new WebSocket(url.replace("http", "ws") + "/api/events", { headers: { Authorization: authHeader, Origin: url } });
  ws.on("message", (data, binary) => {
    if (binary) return;
    try {
      const e = JSON.parse(String(data));
      for (const one of Array.isArray(e) ? e : [e]) if (one && (one.type === "frame" || one.type === "data")) into.push(one);
    } catch {}
  });
  ws.on("error", () => {});
  return ws;
}

function files(dir, suffix) {
  if (!existsSync(dir)) return [];
  const found = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) found.push(...files(p, suffix));
    else if (e.name.endsWith(suffix)) found.push(p);
  }
  return found.sort();
}

const canonical = (v) =>
  v && typeof v === "object" && !Array.isArray(v)
    ? "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ":" + canonical(v[k])).join(",") + "}"
    : Array.isArray(v)
      ? "[" + v.map(canonical).join(",") + "]"
      : JSON.stringify(v);

async function openPages(url, count) {
  const browser = await chromium.launch({ executablePath: process.env.ORVEK_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
  const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD }, viewport: { width: 1400, height: 900 } });
  for (let i = 0; i < count; i++) await (await context.newPage()).goto(url + "/");
  return browser;
}

// ---- the soak ----

async function soak() {
  const minutes = Number(args.minutes ?? 30);
  const dir = args.dir;
  rmSync(dir, { recursive: true, force: true });
  const f = folders(dir);
  const port = await freePort();
  writeSettings(f, port);
  // line-day uses the sample plan's channels, so its preset serves.
  const config = configFor(f, args.rec, "sample-plan", "耐久試験");
  writeFileSync(path.join(f.settings, "config.json"), JSON.stringify(config));
  const p = await startProgram(f, port);
  const pid = programPid(p);
  await rpc(p.url, "apply_config", { config });
  await rpc(p.url, "cu8_control", { radioId: "r1", command: { type: "speed", speed: 0 } });
  const browser = await openPages(p.url, Number(args.pages ?? 2));
  let renderer = null;
  for (let i = 0; i < 100 && renderer === null; i++) {
    renderer = rendererPid(pid);
    if (renderer === null) await sleep(100);
  }
  say(`soaking ${minutes} min on ${args.rec} at speed 0 with two pages (program pid ${pid}, its renderer ${renderer})`);

  // The receiver's playback state as a page sees it, from its status events. The console cuts a client that
  // falls behind, as it would a page: the watcher then opens a new connection, and a status nobody heard of
  // for a while is asked for again (setting the same speed sends the status at once).
  const playback = { ended: false, heard: Date.now() };
  let watch = null;
  let watching = true;
  const openWatch = () => {
    watch = new WebSocket(p.url.replace("http", "ws") + "/api/events", { headers: { Authorization: authHeader, Origin: p.url } });
    watch.on("message", (data, binary) => {
      if (binary) return;
      try {
        const e = JSON.parse(String(data));
        for (const one of Array.isArray(e) ? e : [e])
          if (one?.type === "radio_status" && one.playback) {
            playback.ended = one.playback.ended === true;
            playback.heard = Date.now();
          }
      } catch {}
    });
    watch.on("error", () => {});
    watch.on("close", () => {
      if (watching) setTimeout(openWatch, 500);
    });
  };
  openWatch();
  const t0 = Date.now();
  const reference = Math.min(3, minutes / 6) * 60_000;
  const rss = [];
  const rendererRss = [];
  let passes = 0;
  let nextSample = 0;
  let resumed = false;
  while (Date.now() - t0 < minutes * 60_000) {
    if (Date.now() - t0 >= nextSample) {
      const at = (Date.now() - t0) / 1000;
      rss.push({ at, kib: rssKiB(pid) });
      rendererRss.push({ at, kib: renderer === null ? null : rssKiB(renderer) });
      nextSample += 2_000;
    }
    if (Date.now() - playback.heard > 5_000) {
      playback.heard = Date.now();
      await rpc(p.url, "cu8_control", { radioId: "r1", command: { type: "speed", speed: 0 } });
    }
    if (playback.ended) {
      if (!resumed) {
        passes++;
        await rpc(p.url, "cu8_control", { radioId: "r1", command: { type: "resume" } });
        resumed = true;
      }
    } else resumed = false;
    await sleep(500);
  }
  await browser.close();
  watching = false;
  watch.terminate();
  // Stopped as a user stops it, so the files are complete before they are read.
  await rpc(p.url, "stop_all");
  await sleep(2000);
  const ended = await terminate(p);
  if (ended !== 0) say(`the program ended with ${ended} on SIGTERM`);

  const program_ = growth("program", rss, reference);
  const renderer_ = growth("renderer (WebKitWebProcess)", rendererRss, reference);
  say(program_.text);
  say(renderer_.text);
  const rssOk = program_.ok && renderer_.ok;
  writeFileSync(path.join(dir, "rss.json"), JSON.stringify({ program: rss, renderer: rendererRss }));
  const lagged = (p.log().match(/フロントが追いつかず.*/g) ?? []).length;
  say(`"フロントが追いつかず" warnings in the log: ${lagged}`);

  // The replay events files against the listing: each message's records once per pass (the pass cut by the stop
  // may hold part of them), and nothing the plan did not send.
  const listing = JSON.parse(readFileSync(args.listing, "utf8"));
  const got = new Map();
  for (const file of files(path.join(f.out, "replay"), ".events.jsonl"))
    for (const line of readFileSync(file, "utf8").split("\n").filter(Boolean)) {
      const r = JSON.parse(line);
      const key = `${r.ch ?? r.channel_id}/${r.kind ?? r.rec?.kind}`;
      got.set(key, (got.get(key) ?? 0) + 1);
    }
  const sent = new Map();
  for (const ch of listing.channels)
    for (const m of ch.messages ?? []) if (m.repeat_of === undefined) for (const k of m.records ?? []) sent.set(`${ch.id}/${k}`, (sent.get(`${ch.id}/${k}`) ?? 0) + 1);
  let eventsOk = true;
  const lines = [];
  for (const key of new Set([...sent.keys(), ...got.keys()])) {
    const n = got.get(key) ?? 0;
    const per = sent.get(key) ?? 0;
    const ok = per === 0 ? n === 0 : n >= passes * per && n <= (passes + 1) * per;
    if (!ok) eventsOk = false;
    lines.push(`  ${key}: ${n} (sent ${per} per pass)${ok ? "" : "  <- off"}`);
  }
  say(`complete passes: ${passes}; records per channel and kind:\n${lines.sort().join("\n")}`);
  const ok = rssOk && lagged === 0 && eventsOk;
  say(ok ? "soak passed" : "soak FAILED");
  return ok;
}

// ---- the kills ----

async function kills() {
  const count = Number(args.kills ?? 50);
  const seed = Number(args.seed ?? Date.now() % 1_000_000);
  const random = rng(seed);
  const dir = args.dir;
  rmSync(dir, { recursive: true, force: true });
  const f = folders(dir);
  const port = await freePort();
  writeSettings(f, port);
  const configs = [configFor(f, args.rec, "sample-plan", "設定A"), configFor(f, args.rec, "sample-plan", "設定B")];
  configs[1].output.day_boundary_hour = 3;
  writeFileSync(path.join(f.settings, "config.json"), JSON.stringify(configs[0]));
  say(`${count} kill -9 with seed ${seed}`);

  const configFile = path.join(f.settings, "config.json");
  const texts = new Set();
  const offsets = new Map();
  const problems = [];
  let cutLines = 0;
  let received = 0;
  for (let k = 0; k < count; k++) {
    const p = await startProgram(f, port);
    // The saved forms of the two, as the program writes them.
    if (texts.size < 2)
      for (const c of configs) {
        await rpc(p.url, "save_config_cmd", { config: c });
        texts.add(readFileSync(configFile, "utf8"));
      }
    await rpc(p.url, "apply_config", { config: configs[k % 2] });
    await rpc(p.url, "set_iq_recording", { radioId: "r1", on: true });
    const feed = [];
    const ws = recordFeed(p.url, feed);
    let saving = true;
    const saver = (async () => {
      for (let i = 0; saving; i++) {
        await rpc(p.url, "save_config_cmd", { config: configs[i % 2] }).catch(() => {});
        await sleep(50);
      }
    })();
    const wait = 1500 + Math.floor(random() * 6000);
    await sleep(wait);
    const kept = feed.slice();
    await killGroup(p);
    saving = false;
    await saver;
    ws.terminate();
    received += kept.length;

    const text = readFileSync(configFile, "utf8");
    if (!texts.has(text)) problems.push(`kill ${k + 1} (after ${wait} ms): config.json is neither of the two: ${text.slice(0, 200)}`);

    // Every JSONL line parses, but for at most one cut line per file per kill (in what was written since the last).
    const lines = new Set();
    for (const file of files(f.out, ".jsonl")) {
      // Offsets count bytes: the text is cut as bytes, then read, so Japanese text does not shift them.
      const bytes = readFileSync(file);
      const from = offsets.get(file) ?? 0;
      const all = bytes.toString("utf8");
      let bad = 0;
      for (const line of bytes.subarray(from).toString("utf8").split("\n")) {
        if (line === "") continue;
        try {
          lines.add(canonical(JSON.parse(line)));
        } catch {
          bad++;
        }
      }
      for (const line of bytes.subarray(0, from).toString("utf8").split("\n"))
        try {
          lines.add(canonical(JSON.parse(line)));
        } catch {}
      cutLines += bad;
      if (bad > 1) problems.push(`kill ${k + 1}: ${bad} unreadable lines in ${path.basename(file)}`);
      offsets.set(file, bytes.length);
    }
    const missing = kept.filter((e) => !lines.has(canonical(e.rec ?? e.record ?? e)));
    if (missing.length > 0) problems.push(`kill ${k + 1}: ${missing.length} of ${kept.length} records the feed gave are in no file, e.g. ${JSON.stringify(missing[0]).slice(0, 200)}`);

    for (const wav of files(f.out, ".wav")) {
      const r = spawnSync("soxi", [wav]);
      if (r.status !== 0) problems.push(`kill ${k + 1}: soxi cannot open ${path.basename(wav)}: ${r.stderr}`);
    }
    for (const p of iqProblems(f.out)) problems.push(`kill ${k + 1}: ${p}`);
    say(`kill ${k + 1}/${count} after ${wait} ms: ${kept.length} records received${problems.length ? `, ${problems.length} problems so far` : ""}`);
  }
  // One more start cleans up what the last kill left (a recording's start cleans its folder), then a stop as a
  // service manager stops it: nothing half-written may stay anywhere.
  {
    const before = new Set(files(f.out, ".cu8"));
    const p = await startProgram(f, port);
    await rpc(p.url, "apply_config", { config: configs[0] });
    await rpc(p.url, "set_iq_recording", { radioId: "r1", on: true });
    // Until this run's recording has written its first seconds.
    const fresh = () => files(f.out, ".cu8").filter((c) => !before.has(c));
    for (let i = 0; i < 200 && !fresh().some((c) => statSync(c).size > 8 << 20); i++) await sleep(100);
    const code = await terminate(p);
    if (code !== 0) problems.push(`the last run ended with ${code} on SIGTERM`);
    for (const t of [...strayTemporaries(f.home), ...strayTemporaries(f.out)]) problems.push(`stray temporary file ${t}`);
    for (const p of iqProblems(f.out)) problems.push(`after the last run: ${p}`);
    // The recording open at the SIGTERM was closed as a window's close closes it: its side file says all of it.
    const last = fresh()[0];
    if (last === undefined) problems.push("the last run recorded no IQ");
    else {
      const side = JSON.parse(readFileSync(last.replace(/\.cu8$/, ".json"), "utf8"));
      if (statSync(last).size !== 2 * side.samples)
        problems.push(`${path.basename(last)} of the last run: ${statSync(last).size} bytes, side file ${side.samples} samples`);
    }
  }
  const wavs = files(f.out, ".wav").length;
  const iq = files(f.out, ".cu8").length;
  say(`${count} kills: ${received} records received and found in the files, ${cutLines} cut lines, ${wavs} WAV files, ${iq} IQ files`);
  for (const p of problems) say(`  ${p}`);
  say(problems.length === 0 ? "kills passed" : "kills FAILED");
  return problems.length === 0;
}

const mode = process.argv[2];
const ok = mode === "soak" ? await soak() : mode === "kills" ? await kills() : (console.error("usage: soak.mjs soak|kills …"), false);
process.exit(ok ? 0 : 1);
