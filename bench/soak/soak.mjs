// The soak and kill runs of bench/soak.sh (read its header). Node with the front end's own playwright-core and ws.
//
//   node bench/soak/soak.mjs soak --dir DIR --rec REC --listing LISTING --minutes M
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
  const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]);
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
  const browser = await openPages(p.url, 2);
  say(`soaking ${minutes} min on ${args.rec} at speed 0 with two pages (program pid ${pid})`);

  // The receiver's playback state as a page sees it, from its status events.
  const playback = { ended: false };
  const watch = new WebSocket(p.url.replace("http", "ws") + "/api/events", { headers: { Authorization: authHeader, Origin: p.url } });
  watch.on("message", (data, binary) => {
    if (binary) return;
    try {
      const e = JSON.parse(String(data));
      for (const one of Array.isArray(e) ? e : [e]) if (one?.type === "radio_status" && one.playback) playback.ended = one.playback.ended === true;
    } catch {}
  });
  watch.on("error", () => {});
  const t0 = Date.now();
  const reference = Math.min(5, minutes / 6) * 60_000;
  const rss = [];
  let passes = 0;
  let nextSample = 0;
  let resumed = false;
  while (Date.now() - t0 < minutes * 60_000) {
    if (Date.now() - t0 >= nextSample) {
      rss.push({ at: (Date.now() - t0) / 1000, kib: rssKiB(pid) });
      nextSample += 10_000;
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
  watch.terminate();
  // Stopped as a user stops it, so the files are complete before they are read.
  await rpc(p.url, "stop_all");
  await sleep(2000);
  await killGroup(p, "SIGTERM");

  const refKiB = rss.filter((r) => r.at * 1000 >= reference)[0]?.kib ?? rss[0].kib;
  const peak = Math.max(...rss.filter((r) => r.at * 1000 >= reference).map((r) => r.kib));
  const rssOk = peak <= refKiB * 1.1;
  say(`RSS at ${(reference / 60000).toFixed(1)} min ${(refKiB / 1024).toFixed(1)} MiB, highest after it ${(peak / 1024).toFixed(1)} MiB (${((peak / refKiB - 1) * 100).toFixed(1)} %): ${rssOk ? "ok" : "ABOVE 10 %"}`);
  writeFileSync(path.join(dir, "rss.json"), JSON.stringify(rss));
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
      const all = readFileSync(file, "utf8");
      const from = offsets.get(file) ?? 0;
      let bad = 0;
      for (const line of all.slice(from).split("\n")) {
        if (line === "") continue;
        try {
          lines.add(canonical(JSON.parse(line)));
        } catch {
          bad++;
        }
      }
      for (const line of all.slice(0, from).split("\n"))
        try {
          lines.add(canonical(JSON.parse(line)));
        } catch {}
      cutLines += bad;
      if (bad > 1) problems.push(`kill ${k + 1}: ${bad} unreadable lines in ${path.basename(file)}`);
      offsets.set(file, Buffer.byteLength(all));
    }
    const missing = kept.filter((e) => !lines.has(canonical(e.rec ?? e.record ?? e)));
    if (missing.length > 0) problems.push(`kill ${k + 1}: ${missing.length} of ${kept.length} records the feed gave are in no file, e.g. ${JSON.stringify(missing[0]).slice(0, 200)}`);

    for (const wav of files(f.out, ".wav")) {
      const r = spawnSync("soxi", [wav]);
      if (r.status !== 0) problems.push(`kill ${k + 1}: soxi cannot open ${path.basename(wav)}: ${r.stderr}`);
    }
    say(`kill ${k + 1}/${count} after ${wait} ms: ${kept.length} records received${problems.length ? `, ${problems.length} problems so far` : ""}`);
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
