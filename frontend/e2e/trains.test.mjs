// Today's trains and notices on the real program: a page fills both panels from today's events file in the
// output folder, a reload gives the same, and a notice opens its body and selects it for the detail.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";
import { noticeCount, showPanel, today, trainCount } from "./trainsPage.mjs";

let scratch, server, front, browser, page;

const day = today();
const ts = (hms) => `${day}T${hms}.000+09:00`;
let si = 0;
const rec = (kind, hms, detail, extra = {}) =>
  JSON.stringify({ ts: ts(hms), radio: "r1", ch: "d1", dir: "down", freq_hz: 158125000, si: si++, kind, summary: `${kind} ${hms}`, detail, ...extra });

const lines = [
  rec("registration", "10:00:00", { train_no: "1234M", class_label: "E233", formation: "T12", station: { station: "東京", hex: "014a0b" } }),
  rec("call", "10:01:00", { train_no: "1234M" }),
  rec("registration", "10:02:00", { train_no: "567D", station: { station: "", hex: "014a0c" } }),
  rec("report_a", "10:03:00", { train_no: "567D" }, { dir: "up", ch: "u1" }),
  rec("clock", "10:03:30", { at: "x" }),
  // A frame line of a tracked kind is not a record.
  JSON.stringify({ ts: ts("10:04:00"), radio: "r1", ch: "d1", dir: "down", kind: "call", slot: 1, raw_hex: "00ff", payload_hex: "00" }),
  "not json",
  '{"kind":"call", broken',
  rec("notice", "10:05:00", { train_no: "1234M", message_id: "7", title: "徐行", issued_at: "202602041049", reception: "verified", complete: true, body_text: "東京〜品川間 徐行\n注意" }),
  rec("notice", "10:06:00", { message_id: 7, title: "数の番号", reception: "partial", complete: false, text: "前半のみ", missing_parts: [2] }),
  rec("notice_fragment", "10:07:00", { message_id: "7", title: "徐行", reception: "partial", complete: false }),
];

before(async () => {
  scratch = scratchHome({ seconds: 2 });
  writeFileSync(path.join(scratch.out, `${day}_d1.events.jsonl`), lines.join("\n") + "\n");
  // Yesterday's file is not today's.
  writeFileSync(path.join(scratch.out, `2000-01-01_d1.events.jsonl`), rec("call", "10:00:00", { train_no: "OLD1" }) + "\n");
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

const trainRows = () => page.getByRole("list", { name: "列車の一覧" }).getByRole("listitem");

test("opening the page fills trains and notices from today's file, and a reload gives the same", async () => {
  await page.goto(front.url + "/");
  await showPanel(page, "列車");
  await until("two trains seeded", async () => (await trainCount(page)) === 2);
  const rows = await trainRows().allTextContents();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /^10:05:00↓1234ME233 T12東京notice/);
  assert.match(rows[0], /3$/);
  assert.match(rows[1], /^10:03:00↓↑567D014a0creport_a/);
  assert.match(rows[1], /2$/);

  await showPanel(page, "通告");
  await until("two notices seeded", async () => (await noticeCount(page)) === 2);
  const notices = page.getByRole("region", { name: "通告" }).getByRole("button");
  // The verified notice "7" stays against its later fragment; the number 7 is another notice.
  assert.deepEqual(
    (await notices.allTextContents()).map((t) => t.replace(/\s+/g, "")),
    ["数の番号一部欠け", "02/0410:49徐行1234M検証済み"],
  );

  await page.reload();
  await showPanel(page, "通告");
  await until("notices again", async () => (await noticeCount(page)) === 2);
  await showPanel(page, "列車");
  await until("trains again", async () => (await trainCount(page)) === 2);
  assert.match((await trainRows().allTextContents())[0], /3$/);
});

test("a notice opens its body on a click or a key and is selected for the detail", async () => {
  await showPanel(page, "通告");
  const region = page.getByRole("region", { name: "通告" });
  const row = region.getByRole("button", { name: /徐行/ });
  await row.click();
  assert.equal(await row.getAttribute("aria-expanded"), "true");
  await region.getByText("東京〜品川間 徐行").waitFor();
  const detail = page.getByRole("region", { name: "詳細" });
  await detail.getByText("東京〜品川間 徐行").first().waitFor();

  await showPanel(page, "通告");
  const other = region.getByRole("button", { name: /数の番号/ });
  await other.focus();
  await page.keyboard.press("Enter");
  assert.equal(await other.getAttribute("aria-expanded"), "true");
  await region.getByText("第 2 部が欠けています").waitFor();
  await page.keyboard.press(" ");
  assert.equal(await other.getAttribute("aria-expanded"), "false");
});
