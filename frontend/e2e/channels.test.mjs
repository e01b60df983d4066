// The channel table and the constellation panel on the real program playing the sample plan: the table's
// channels with rising counts on the monitored ones, a row click in the saved configuration, constellation
// rows while the page shows, and none once the page is hidden and the engine's lease has lapsed.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, rpc, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, front, browser, page;
const watches = [];

before(async () => {
  scratch = scratchHome({ seconds: 60 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage({ viewport: { width: 1280, height: 1000 } });
  page.on("request", (r) => {
    if (r.url().endsWith("/api/rpc/watch_constellation")) watches.push(Date.now());
  });
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const table = () => page.getByRole("table", { name: "チャンネル一覧" });
const framesOf = async (id) => Number(((await page.getByTestId(`channel-${id}`).locator("td").nth(9).textContent()) ?? "0").replace(/,/g, ""));

test("the table lists the plan's channels with rising frame counts on the monitored ones", async () => {
  await page.goto(front.url + "/");
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();
  await page.getByRole("toolbar").getByText("受信中").waitFor({ timeout: 20_000 });
  for (const id of ["d1", "v1", "u1"]) await table().getByTestId(`channel-${id}`).waitFor();
  for (const id of ["d1", "u1"]) {
    const first = await until(`frames on ${id}`, async () => (await framesOf(id)) || false);
    await until(`${id}'s count rising`, async () => (await framesOf(id)) > first);
  }
});

test("a row click flips its box and reaches the next load_config_cmd", async () => {
  const box = page.getByRole("checkbox", { name: "試験 上り データ" });
  assert.equal(await box.isChecked(), true);
  await page.getByTestId("channel-u1").click();
  await until("the box empty", async () => !(await box.isChecked()));
  await until("u1 gone from the saved list", async () => !(await rpc(server.url, "load_config_cmd")).body.radios[0].monitored.includes("u1"));
  await box.press("Space");
  await until("u1 back", async () => (await rpc(server.url, "load_config_cmd")).body.radios[0].monitored.includes("u1"));
});

test("constellation rows come while the page shows and go once it is hidden and the lease lapses", async () => {
  // the constellation shares the channel table's group: its tab shows it
  await page.locator(".dv-tab", { hasText: "コンスタレーション" }).click();
  const rows = page.getByRole("region", { name: "コンスタレーション" }).locator('[data-testid^="constellation-"]');
  await until("constellation rows with points and EVM", async () => {
    if ((await rows.count()) === 0) return false;
    const text = await rows.first().textContent();
    return /\d+%/.test(text ?? "") && (await rows.first().locator("svg circle").count()) > 1;
  });
  const before = watches.length;
  await until("two more watch requests", () => watches.length >= before + 2);
  // Renewals come every few seconds, not in a burst. One timer that fires late is followed by one that comes
  // sooner (the interval keeps its schedule), so the last two gaps are judged together.
  const gaps = watches.slice(1).map((t, i) => t - watches[i]);
  assert.ok(watches.at(-1) - watches.at(-3) > 4000, `gaps ${gaps}`);
  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  const stopped = watches.length;
  await until("the rows gone after the lease", async () => (await rows.count()) === 0, 40_000);
  assert.equal(watches.length, stopped);
});
