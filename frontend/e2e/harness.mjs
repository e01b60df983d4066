// The real program for the browser tests: a web console on 127.0.0.1 with the real engine, a scratch HOME,
// a config.json of one recorded-file receiver on a recording the test-signal generator made, and Basic
// authentication. Chromium is Debian's, driven by playwright-core.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const root = path.resolve(frontend, "..");
const buildDir = process.env.ORVEK_BUILD_DIR ?? path.join(root, "build", "release");
export const tools = {
  console: path.join(buildDir, "tools/console_serve/console-serve"),
  passwd: path.join(buildDir, "tools/console_passwd/console-passwd"),
  txgen: path.join(buildDir, "tools/txgen/txgen"),
};
export const USER = "listener";
export const PASSWORD = "e2e-パスワード";
export const TITLE = "Orvekタイプ列車無線受信";

for (const [name, p] of Object.entries(tools))
  if (!existsSync(p)) throw new Error(`${name} is not built at ${p}: build the release tree first (ORVEK_BUILD_DIR)`);

// A condition polled until it holds; the time limit only ends a test that would otherwise hang.
export async function until(what, fn, limitMs = 30_000) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`waited in vain for ${what}: ${last}`);
    await new Promise((r) => setImmediate(r));
  }
}

export function basicAuth() {
  return "Basic " + Buffer.from(`${USER}:${PASSWORD}`).toString("base64");
}

const hashCache = new Map();
function passwordHash(password) {
  if (hashCache.has(password)) return hashCache.get(password);
  const r = spawnSync(tools.passwd, { input: password + "\n" });
  if (r.status !== 0) throw new Error(`console-passwd: ${r.stderr}`);
  hashCache.set(password, r.stdout.toString().trim());
  return hashCache.get(password);
}

// One scratch HOME per test file: the data folder with config.json, the output folder and the recording.
// `plan` names a plan of tools/txgen/plans, or is a plan's own text; `presets` (name -> TOML text) go into the
// data folder's presets.
export function scratchHome({ seconds = 8, radio = {}, plan = "sample-plan", presets = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "orvek-e2e-"));
  const data = path.join(home, "data");
  const out = path.join(home, "orvek-captures");
  mkdirSync(data);
  mkdirSync(out);
  if (Object.keys(presets).length > 0) mkdirSync(path.join(data, "presets"));
  for (const [name, text] of Object.entries(presets)) writeFileSync(path.join(data, "presets", `${name}.toml`), text);
  let planFile = path.join(root, `tools/txgen/plans/${plan}.toml`);
  if (plan.includes("\n")) {
    planFile = path.join(home, "plan.toml");
    writeFileSync(planFile, plan);
  }
  const rec = path.join(home, "sample.cu8");
  const g = spawnSync(tools.txgen, ["--plan", planFile, "--out", rec, "--seconds", String(seconds)]);
  if (g.status !== 0) throw new Error(`txgen: ${g.stderr}`);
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
        monitored: ["d1", "v1", "u1"],
        ...radio,
      },
    ],
    output: { dir: out },
  };
  writeFileSync(path.join(data, "config.json"), JSON.stringify(config));
  return { home, data, out, rec, cleanup: () => rmSync(home, { recursive: true, force: true }) };
}

// The console on 127.0.0.1; `port` 0 takes a free one. Resolves once it listens.
export function startConsole(scratch, port = 0, env = {}, password = PASSWORD) {
  const proc = spawn(
    tools.console,
    ["--hosts", "127.0.0.1", "--port", String(port), "--user", USER, "--hash", passwordHash(password), "--data", scratch.data, "--presets", path.join(root, "data/presets")],
    { env: { ...process.env, HOME: scratch.home, ...env }, stdio: ["ignore", "pipe", "pipe"] },
  );
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  return new Promise((resolve, reject) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      const m = /listening http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve({ proc, port: Number(m[1]), url: `http://127.0.0.1:${m[1]}`, log: () => err });
    });
    proc.on("exit", (code) => reject(new Error(`console-serve ended (${code}): ${err}`)));
  });
}

export function stopProcess(proc, signal = "SIGTERM") {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    proc.once("exit", () => resolve());
    proc.kill(signal);
  });
}

export async function rpc(base, name, args = {}) {
  const res = await fetch(`${base}/api/rpc/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: basicAuth() },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  return { status: res.status, body: text === "" ? null : JSON.parse(text) };
}

// Whether the console itself serves the page (the embedded files) or only its stand-in.
async function consoleServesPage(url) {
  const res = await fetch(url + "/", { headers: { Authorization: basicAuth() } });
  const html = await res.text();
  return html.includes(`<title>${TITLE}</title>`) && html.includes("/assets/");
}

const mime = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".json": "application/json" };

// Until the console embeds the page, a front server hands out dist/ and passes /api to the console, as one
// origin, so the page runs exactly as the console will serve it.
function startFrontServer(getTarget) {
  const dist = pageDist();
  const server = http.createServer((req, res) => {
    const target = getTarget();
    if (req.url.startsWith("/api")) {
      const headers = { ...req.headers, host: `127.0.0.1:${target}` };
      if (headers.origin) headers.origin = `http://127.0.0.1:${target}`;
      const up = http.request(
        { host: "127.0.0.1", port: target, path: req.url, method: req.method, headers },
        (r) => {
          res.writeHead(r.statusCode, r.headers);
          r.pipe(res);
        },
      );
      up.on("error", () => {
        res.destroy();
      });
      req.pipe(up);
      return;
    }
    // The page is behind the same login as the console's.
    if (req.headers.authorization !== basicAuth()) {
      res.writeHead(401, { "WWW-Authenticate": 'Basic realm="orvek"' });
      res.end();
      return;
    }
    const rel = req.url.split("?")[0].replace(/^\/+/, "") || "index.html";
    const file = path.join(dist, rel);
    const chosen = file.startsWith(dist) && existsSync(file) && !rel.endsWith("/") ? file : path.join(dist, "index.html");
    res.writeHead(200, { "Content-Type": mime[path.extname(chosen)] ?? "application/octet-stream" });
    res.end(readFileSync(chosen));
  });
  server.on("upgrade", (req, socket, head) => {
    const target = getTarget();
    const up = net.connect(target, "127.0.0.1", () => {
      const headers = { ...req.headers, host: `127.0.0.1:${target}`, origin: `http://127.0.0.1:${target}` };
      let text = `${req.method} ${req.url} HTTP/1.1\r\n`;
      for (const [k, v] of Object.entries(headers)) text += `${k}: ${v}\r\n`;
      up.write(text + "\r\n");
      up.write(head);
      up.pipe(socket);
      socket.pipe(up);
    });
    const end = () => {
      up.destroy();
      socket.destroy();
    };
    up.on("error", end);
    socket.on("error", end);
    up.on("close", end);
    socket.on("close", end);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// ORVEK_PAGE_FROM_DIST=<folder> serves another build of the page (an unminified one for a profile).
function pageDist() {
  const chosen = process.env.ORVEK_PAGE_FROM_DIST;
  return chosen && chosen !== "1" ? path.resolve(chosen) : path.join(frontend, "dist");
}

function ensureDist() {
  if (existsSync(path.join(pageDist(), "index.html"))) return;
  const r = spawnSync(process.execPath, [path.join(frontend, "node_modules/vite/bin/vite.js"), "build"], { cwd: frontend });
  if (r.status !== 0) throw new Error(`vite build: ${r.stderr}`);
}

// The address the browser opens: the console itself when it serves the page, else the front server (always
// with ORVEK_PAGE_FROM_DIST set, so a bench can try the page's dist/ without building the console again).
export async function pageAddress(consoleInfo) {
  if (!process.env.ORVEK_PAGE_FROM_DIST && (await consoleServesPage(consoleInfo.url))) return { url: consoleInfo.url, close: async () => {}, direct: true };
  ensureDist();
  const server = await startFrontServer(() => consoleInfo.port);
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    direct: false,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(() => r());
      }),
  };
}

// `scrollbars`: scrollbars drawn and taking room, as a listener's browser has them (the driver hides them).
export async function launchBrowser({ scrollbars = false } = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.ORVEK_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    ignoreDefaultArgs: scrollbars ? ["--hide-scrollbars"] : [],
  });
  const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD }, locale: "ja-JP" });
  return { browser, context };
}

// The page's own modules for Node: TypeScript turned into JavaScript as it is, no bundling. Only modules whose
// imports are types load this way (the frame decoder, the error texts).
export async function pageModule(rel) {
  const ts = (await import("typescript")).default;
  const src = readFileSync(path.join(frontend, "src", rel), "utf8");
  const js = ts.transpileModule(src, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
  return import("data:text/javascript;base64," + Buffer.from(js).toString("base64"));
}

// Replaces the page's event socket, before its scripts run, by one the test feeds through window.__socket
// (its onmessage); the page's calls still go to the console. Long tasks are collected in window.__longTasks.
export async function injectSocket(page) {
  await page.addInitScript(() => {
    const w = window;
    w.__longTasks = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => w.__longTasks.push(e))).observe({ type: "longtask", buffered: true });
    class Injected {
      constructor() {
        this.binaryType = "arraybuffer";
        w.__socket = this;
        setTimeout(() => this.onopen?.({}), 0);
      }
      close() {}
      send() {}
    }
    w.WebSocket = Injected;
  });
}

// The main thread's busy time (CDP TaskDuration, seconds) while `run` runs, with its result.
export async function mainThreadBusy(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskDuration = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  return async (run) => {
    const t0 = await taskDuration();
    const result = await run();
    return { result, busy: (await taskDuration()) - t0 };
  };
}

// A channel's counts as the channel table shows them (its "枠" and "復号" columns); 0 while the row is not drawn.
export async function channelCounts(page, ch) {
  try {
    const cells = await page.getByTestId(`channel-${ch}`).locator("td").allTextContents();
    const n = (t) => Number(String(t ?? "0").replace(/,/g, ""));
    return { frames: n(cells[9]), events: n(cells[10]) };
  } catch {
    return { frames: 0, events: 0 };
  }
}
