// The log lists in Chromium: 5,000 live rows under a 50 ms update stream, 200,000 rows scrolled end to end in
// 100 steps, and a two-word search over 200,000 records; each beside a bare virtual list of the same rows.
// node bench/lists.bench.mjs [--json]

import { chromium } from "playwright-core";
import { serveBuiltPage } from "../e2e/built-page.mjs";

const site = await serveBuiltPage("bench/lists");
const url = site.url;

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
  await site.close();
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
