// The log lists in Chromium: 5,000 live rows under a 50 ms update stream, 200,000 rows scrolled end to end in
// 100 steps, and a two-word search over 200,000 records; each beside a bare virtual list of the same rows.
// node bench/lists.bench.mjs [--json]

import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = mkdtempSync(path.join(tmpdir(), "orvek-lists-bench-"));
const built = spawnSync(
  process.execPath,
  [path.join(frontend, "node_modules/vite/bin/vite.js"), "build", "--config", path.join(frontend, "vite.config.ts"), "--outDir", out, "--emptyOutDir", path.join(frontend, "bench/lists")],
  { cwd: frontend, encoding: "utf8" },
);
if (built.status !== 0) throw new Error(`vite build: ${built.stderr}${built.stdout}`);

const mime = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
const server = http.createServer((req, res) => {
  const rel = req.url.split("?")[0].replace(/^\/+/, "") || "index.html";
  const file = path.join(out, rel);
  if (!file.startsWith(out)) return res.writeHead(404).end();
  try {
    const body = readFileSync(file);
    res.writeHead(200, { "Content-Type": mime[path.extname(file)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await chromium.launch({
  executablePath: process.env.ORVEK_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});
const results = {};
try {
  for (const [name, call] of [
    ["live list", "bench.live('list', 5000, 10)"],
    ["live bare", "bench.live('bare', 5000, 10)"],
    ["scroll list", "bench.scroll('list', 100)"],
    ["scroll bare", "bench.scroll('bare', 100)"],
    ["search", "bench.search('列番 編成')"],
  ]) {
    // A fresh page for each run, so that no run inherits another's garbage.
    const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    page.on("console", (m) => m.type() === "error" && console.error(name, m.text()));
    page.on("crash", () => console.error(name, "page crashed"));
    await page.goto(url);
    await page.waitForFunction(() => window.benchReady === true);
    results[name] = await page.evaluate(call);
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}

if (process.argv.includes("--json")) {
  console.log(JSON.stringify(results, null, 2));
} else {
  const f = (x) => (typeof x === "number" ? x.toFixed(1) : String(x));
  for (const [name, r] of Object.entries(results)) console.log(name.padEnd(12), Object.entries(r).map(([k, v]) => `${k}=${f(v)}`).join(" "));
  const ratio = (a, b) => (results[a].p95 / results[b].p95).toFixed(2);
  console.log(`p95 frame list/bare: live ${ratio("live list", "live bare")}, scroll ${ratio("scroll list", "scroll bare")}`);
  console.log(`update cost list/bare (mean): ${(results["live list"].updateMean / results["live bare"].updateMean).toFixed(2)}`);
}
