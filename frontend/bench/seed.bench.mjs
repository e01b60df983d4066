// Filling the trains and notices at start-up from a 64 MiB events file of 200,000 lines in Chromium, beside the
// same file with every line parsed; with the number of lines each hands to the parser.
// node bench/seed.bench.mjs [--json]

import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = mkdtempSync(path.join(tmpdir(), "orvek-seed-bench-"));
const built = spawnSync(
  process.execPath,
  [path.join(frontend, "node_modules/vite/bin/vite.js"), "build", "--config", path.join(frontend, "vite.config.ts"), "--outDir", out, "--emptyOutDir", path.join(frontend, "bench/seed")],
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
    ["seed", "bench.seeded()"],
    ["parse all", "bench.parsedAll()"],
    ["parts", "bench.parts()"],
    ["seed again", "bench.seeded()"],
    ["parse all again", "bench.parsedAll()"],
  ]) {
    const page = await browser.newPage();
    page.on("console", (m) => m.type() === "error" && console.error(name, m.text()));
    await page.goto(url);
    await page.waitForFunction(() => window.benchReady === true, null, { timeout: 120_000 });
    results[name] = { ...(await page.evaluate(call)), fileBytes: await page.evaluate("bench.bytes"), lines: await page.evaluate("bench.lines") };
    await page.close();
  }
} finally {
  await browser.close();
  server.close();
  rmSync(out, { recursive: true, force: true });
}

if (process.argv.includes("--json")) console.log(JSON.stringify(results, null, 2));
else for (const [name, r] of Object.entries(results)) console.log(name.padEnd(16), Object.entries(r).map(([k, v]) => `${k}=${typeof v === "number" ? Math.round(v * 10) / 10 : v}`).join(" "));
