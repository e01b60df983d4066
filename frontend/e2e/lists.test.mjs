// A user starts the receivers on the sample recording and reads the live lists: downlink records and frames in
// the downlink lists, uplink ones only in the uplink lists, and a record's every field in the detail.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, page, front, browser;

before(async () => {
  scratch = scratchHome({ seconds: 8 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  page = await browser.contexts()[0].newPage({ viewport: { width: 1400, height: 1000 } });
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const list = (title, arrow) => page.getByRole("region", { name: `${title} ${arrow}`, exact: true });
const rowCount = async (region) => Number((await region.getByText(/^[\d,]+ 行$/).textContent()).replace(/[, 行]/g, ""));

async function tickAll(region) {
  await region.getByRole("button", { name: "種別" }).click();
  const all = page.getByRole("group", { name: "種別" }).getByRole("button", { name: "すべて選択" });
  await all.click();
  await page.keyboard.press("Escape");
  await until("the kind menu closed", async () => (await page.getByRole("group", { name: "種別" }).count()) === 0);
}

async function chooseChannel(region, label) {
  await region.getByRole("combobox", { name: "チャンネル" }).selectOption({ label });
}

test("live records and frames land in the lists of their own direction", async () => {
  await page.goto(front.url + "/");
  const downEvents = list("復号情報", "↓");
  const upEvents = list("復号情報", "↑");
  const downFrames = list("生フレーム", "↓");
  const upFrames = list("生フレーム", "↑");
  for (const r of [downEvents, upEvents, downFrames, upFrames]) await r.waitFor();
  await tickAll(downEvents);
  await tickAll(upEvents);
  assert.equal(await downEvents.getByRole("button", { name: "種別" }).textContent(), "全種別 ▾");

  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();

  await until("downlink records listed", async () => (await rowCount(downEvents)) > 3, 40_000);
  await until("downlink frames listed", async () => (await rowCount(downFrames)) > 0);
  await until("uplink records listed", async () => (await rowCount(upEvents)) > 0, 40_000);
  await until("uplink frames listed", async () => (await rowCount(upFrames)) > 0);

  const uplink = new Set(["report_a", "report_b", "report_c", "t1", "t2", "t3"]);
  const shownDown = await downEvents.getByRole("listitem").allTextContents();
  assert.ok(shownDown.length > 0);
  // A one-line decoded row reads time, kind, then "{group}: {summary}".
  for (const t of shownDown) assert.match(t, /^\d\d:\d\d:\d\d\S+(下りデータ|共通): /);
  assert.ok(!shownDown.some((t) => [...uplink].some((k) => t.slice(8).startsWith(k))), shownDown.join("\n"));
  const shownUp = await upEvents.getByRole("listitem").allTextContents();
  assert.ok(shownUp.every((t) => [...uplink, "unknown_frame"].some((k) => t.slice(8).startsWith(k))), shownUp.join("\n"));

  // By channel: the downlink frame list holds nothing of the uplink channel, and the uplink one nothing else.
  await chooseChannel(downFrames, "上り↑");
  assert.equal(await rowCount(downFrames), 0);
  await chooseChannel(upFrames, "下りデータ↓");
  assert.equal(await rowCount(upFrames), 0);
  await chooseChannel(upFrames, "上り↑");
  assert.ok((await rowCount(upFrames)) > 0);
  await chooseChannel(downFrames, "全ch");
  assert.ok((await rowCount(downFrames)) > 0);
});

test("a click on a record fills the detail with named fields; Escape clears it", async () => {
  const detail = page.getByRole("region", { name: "詳細" });
  await detail.getByText("復号情報の行を選ぶと、ここに詳細が出ます").waitFor();
  const downEvents = list("復号情報", "↓");
  await downEvents.getByRole("button", { name: "種別" }).click();
  await page.getByRole("group", { name: "種別" }).getByRole("button", { name: "すべて外す" }).click();
  await page.getByRole("group", { name: "種別" }).getByRole("checkbox", { name: "registration" }).check();
  await page.keyboard.press("Escape");
  await until("a registration listed", async () => (await rowCount(downEvents)) > 0, 30_000);
  await downEvents.getByRole("listitem").first().click();

  const head = detail.getByTestId("detail-head");
  await head.waitFor();
  assert.match(await head.textContent(), /^↓ d1 \d\d:\d\d:\d\d\.\d{3} registration — /);
  const labels = await detail.getByRole("term").allTextContents();
  for (const l of ["系統クラス", "編成番号", "列車番号"]) assert.ok(labels.includes(l), `${l} in ${labels.join(",")}`);
  // Hovering a label with help shows it.
  await detail.getByRole("term").filter({ hasText: /^編成番号$/ }).first().locator("span").hover();
  await page.getByRole("tooltip").getByText(/編成を区別する2桁の番号/).waitFor();
  await page.mouse.move(0, 0);
  // The tooltip takes Escape while it stands: the user sees it go before pressing Escape for the selection.
  await page.getByRole("tooltip").waitFor({ state: "detached" });

  await page.keyboard.press("Escape");
  await detail.getByText("復号情報の行を選ぶと、ここに詳細が出ます").waitFor();
});
