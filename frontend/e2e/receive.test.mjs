// A user opens the page, logs in, starts the receivers and watches them; the server goes away and comes back.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { TITLE, channelCounts, launchBrowser, pageAddress, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, page, front, browser;

before(async () => {
  scratch = scratchHome({ seconds: 8 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser().then((b) => ((browser = b.browser), b)));
  const ctx = browser.contexts()[0];
  page = await ctx.newPage();
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const countOf = (ch) => channelCounts(page, ch).then((c) => c.frames);

test("the page shows its title and the configured receiver", async () => {
  await page.goto(front.url + "/");
  assert.equal(await page.title(), TITLE);
  assert.equal(await page.locator("html").getAttribute("lang"), "ja");
  await page.getByRole("region", { name: "無線機" }).getByText("試験受信機").waitFor();
  await page.getByRole("toolbar").getByText("停止", { exact: true }).waitFor();
});

test("start gives running receivers and rising counts", async () => {
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();
  await page.getByRole("toolbar").getByText("受信中").waitFor({ timeout: 20_000 });
  await page.getByRole("button", { name: "■ 停止" }).waitFor();
  const first = await until("frames counted on d1", () => countOf("d1").then((n) => n > 0 && n));
  await until("the count rising", () => countOf("d1").then((n) => n > first));
  const decoded = (await channelCounts(page, "d1")).events;
  assert.ok(decoded > 0, `decoded records on d1: ${decoded}`);
});

test("a killed server shows the banner and a restarted one clears it", async () => {
  // the dock's own announcements are a status region too
  const banner = page.getByRole("status").filter({ hasText: "サーバーに接続できません" });
  assert.equal(await banner.count(), 0);
  const port = server.port;
  await stopProcess(server.proc, "SIGKILL");
  await banner.getByText("サーバーに接続できません。つなぎ直しています…").waitFor({ timeout: 10_000 });
  server = await startConsole(scratch, port);
  await until("the banner gone after the reconnection", async () => (await banner.count()) === 0, 40_000);
  // The reconnection re-read the states of the new server, whose receivers have not been started.
  await page.getByRole("button", { name: "▶ 開始" }).waitFor({ timeout: 10_000 });
});
