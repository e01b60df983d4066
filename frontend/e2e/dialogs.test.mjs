// Modal dialogs and what stands over the page, on the real program at 1920 × 1080: the voice tuning dialog, the
// preset editor and the licences dialog keep the focus through Tab and Shift+Tab, no hint of the page behind
// shows over them (even with the pointer resting on its term), their own pop-ups open above them and Escape
// closes those first; and a toast stays over an open pop-up.

import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, pageAddress, PASSWORD, scratchHome, startConsole, stopProcess, until, USER } from "./harness.mjs";
import { readPng, region } from "./png.mjs";
import { installBridge } from "./settingsBridge.mjs";

let scratch, server, front, browser;

// A recorded call of one second on each of two business days, so that the tuning dialog has days to choose.
function recordedCall(dir, name) {
  const samples = 8000;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(16000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) wav.writeInt16LE(Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / 8000)), 44 + 2 * i);
  writeFileSync(path.join(dir, name), wav);
}

before(async () => {
  scratch = scratchHome({ seconds: 60 });
  recordedCall(scratch.out, "2026-12-15_v1_voice_120000.wav");
  recordedCall(scratch.out, "2026-12-16_v1_voice_120000.wav");
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

async function newPage({ bridge = false } = {}) {
  const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD }, locale: "ja-JP", viewport: { width: 1920, height: 1080 } });
  if (bridge) await context.addInitScript(installBridge);
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(front.url + "/");
  return page;
}

const centre = (b) => ({ x: b.x + b.width / 2, y: b.y + b.height / 2 });

// Rests the pointer on a hint's term of the page, with its hint open, and returns where the hint stood.
async function restOn(page, term) {
  const at = centre(await term.boundingBox());
  await page.mouse.move(at.x, at.y);
  const hint = page.getByRole("tooltip");
  await hint.waitFor();
  return { at, hint: centre(await hint.boundingBox()) };
}

// Opens the dialog from the keyboard, the pointer staying where it rests.
async function openByKeys(page, opener, dialog) {
  await opener.focus();
  await page.keyboard.press("Enter");
  await dialog.waitFor();
}

// 30 presses of Shift+Tab, then 30 of Tab (Shift+Tab first: the first control takes the focus on opening): the
// focus stays inside the dialog after each; `round`: fewer controls than presses, so the focus has come round to
// a control it had already.
async function focusStaysIn(page, dialog, { round = true } = {}) {
  for (const key of ["Shift+Tab", "Tab"]) {
    const seen = [];
    for (let i = 1; i <= 30; i++) {
      await page.keyboard.press(key);
      const at = await dialog.evaluate((d) => {
        const a = document.activeElement;
        return {
          inside: d.contains(a),
          which: [...document.querySelectorAll("*")].indexOf(a),
          name: a?.getAttribute("aria-label") || a?.textContent?.trim().slice(0, 20) || a?.tagName,
        };
      });
      assert.ok(at.inside, `${key} number ${i} took the focus out of the dialog, to ${at.name}`);
      seen.push(at.which);
    }
    if (round) assert.ok(new Set(seen).size < seen.length, `${key} went round the dialog`);
  }
}

// What is on top at a point: the dialog, the darkened page around it, a hint, or something else of the page.
const onTop = (page, p) =>
  page.evaluate(({ x, y }) => {
    const el = document.elementFromPoint(x, y);
    const modal = document.querySelector('[aria-modal="true"]');
    if (el?.closest('[role="tooltip"]')) return "hint";
    if (modal?.contains(el)) return "dialog";
    if (el && el !== document.body && el !== document.documentElement && el.contains(modal)) return "backdrop";
    return `page: ${el?.tagName} ${el?.textContent?.slice(0, 30)}`;
  }, p);

// With the dialog open, the hint of the page behind is on top neither where it stood nor over its term, with the
// pointer resting there and after it left and came back.
async function hintStaysBehind(page, dialog, rested) {
  const spots = async () => [await onTop(page, rested.at), await onTop(page, rested.hint)];
  for (const s of await spots()) assert.ok(s === "dialog" || s === "backdrop", `over the dialog: ${s}`);
  await page.mouse.move(rested.at.x + 300, rested.at.y + 300);
  await page.mouse.move(rested.at.x, rested.at.y);
  // longer than a hint's hover delay
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  for (const s of await spots()) assert.ok(s === "dialog" || s === "backdrop", `over the dialog after the pointer came back: ${s}`);
  assert.equal(await page.getByRole("tooltip").count(), 0);
  assert.ok(await dialog.isVisible());
}

// A choice of the dialog opens its list over the dialog (drawn there, and taking the keys), and Escape closes the
// list before the dialog.
async function ownPopUpAbove(page, dialog, select) {
  const box = await select.boundingBox();
  const under = { x: box.x, y: box.y + box.height + 2, width: box.width, height: 30 };
  const shown = async () => region(readPng(await page.screenshot()), under);
  const closed = await shown();
  await select.click();
  await until("the list open", () => select.evaluate((s) => s.matches(":open")));
  assert.notDeepEqual(await shown(), closed, "the list is drawn over the dialog");
  await page.keyboard.press("Escape");
  await until("the list closed", () => select.evaluate((s) => !s.matches(":open")));
  assert.ok(await dialog.isVisible(), "Escape closed the list only");
  const before = await select.inputValue();
  await select.click();
  await until("the list open again", () => select.evaluate((s) => s.matches(":open")));
  await page.keyboard.press(before === (await select.locator("option").first().getAttribute("value")) ? "ArrowDown" : "ArrowUp");
  await page.keyboard.press("Enter");
  await until("another choice taken", async () => (await select.inputValue()) !== before);
}

describe("modal dialogs at 1920 × 1080", () => {
  test("the voice tuning dialog", async () => {
    const page = await newPage();
    await page.locator(".dv-tab", { hasText: "detail" }).first().waitFor();
    // the recording pill's hint, over the dialog's heading before
    const rested = await restOn(page, page.locator("span.cursor-help", { hasText: /^記録 (ON|OFF)$/ }));
    const dialog = page.getByRole("dialog", { name: "音質調整" });
    await openByKeys(page, page.getByRole("button", { name: "🎚 音質調整" }), dialog);
    const day = dialog.getByRole("combobox", { name: "営業日" });
    await until("two days listed", async () => (await day.locator("option").count()) === 2);
    await focusStaysIn(page, dialog);
    await hintStaysBehind(page, dialog, rested);
    assert.equal(await onTop(page, centre(await dialog.getByRole("heading", { name: "音質調整" }).boundingBox())), "dialog");
    await ownPopUpAbove(page, dialog, day);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "🎚 音質調整", "the focus back where it was");
    await page.context().close();
  });

  test("the preset editor: Escape only leaves a field, and the editor stays", async () => {
    const page = await newPage();
    await page.getByRole("button", { name: "⚙ 設定" }).click();
    const card = page.locator('[data-radio-id="r1"]');
    await card.waitFor();
    const rested = await restOn(page, card.locator("span.cursor-help", { hasText: "周波数補正 [ppm]" }));
    const dialog = page.getByRole("dialog", { name: "プリセットを作成" });
    await openByKeys(page, card.getByRole("button", { name: "複製…" }), dialog);
    // the sample plan's four channels: more controls than presses
    await focusStaysIn(page, dialog, { round: false });
    await hintStaysBehind(page, dialog, rested);
    for (const name of ["キャンセル", "保存"]) assert.equal(await onTop(page, centre(await dialog.getByRole("button", { name }).boundingBox())), "dialog", name);
    await ownPopUpAbove(page, dialog, dialog.getByRole("combobox", { name: "種別" }).first());
    const label = dialog.getByRole("textbox", { name: "表示名" });
    await label.focus();
    await page.keyboard.press("Escape");
    await until("the field left", async () => !(await label.evaluate((el) => el === document.activeElement)));
    await page.keyboard.press("Escape");
    assert.ok(await dialog.isVisible());
    // the focus left on the page's body comes back into the editor
    await page.keyboard.press("Tab");
    assert.ok(await dialog.evaluate((d) => d.contains(document.activeElement)));
    await dialog.getByRole("button", { name: "キャンセル" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.context().close();
  });

  test("the licences dialog of the desktop settings window", async () => {
    const page = await newPage({ bridge: true });
    await page.getByRole("heading", { name: "ブラウザからの操作" }).waitFor();
    const opener = page.getByRole("button", { name: "オープンソースライセンス" });
    await opener.scrollIntoViewIfNeeded();
    const rested = await restOn(page, page.locator("span.cursor-help", { hasText: /^ホスト$/ }));
    const dialog = page.getByRole("dialog", { name: "オープンソースライセンス" });
    await openByKeys(page, opener, dialog);
    await dialog.getByText("このアプリは次のソフトウェアを含みます。", { exact: false }).waitFor();
    // more rows than presses: the focus need not come round, but Shift+Tab from 閉じる goes to the last row
    await focusStaysIn(page, dialog, { round: false });
    await hintStaysBehind(page, dialog, rested);
    await dialog.getByRole("button", { name: "閉じる" }).focus();
    await page.keyboard.press("Shift+Tab");
    assert.equal(await dialog.evaluate((d) => d.querySelector("summary:last-of-type") !== null && [...d.querySelectorAll("summary")].at(-1) === document.activeElement), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.context().close();
  });
});

test("a toast stands over an open pop-up", async () => {
  const page = await newPage();
  await page.locator(".dv-tab", { hasText: "detail" }).first().waitFor();
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled());
  await start.click();
  const panel = page.locator('[data-panel="events-up"]');
  await until("decoded records", async () => (await panel.getByRole("listitem").count()) > 0, 60_000);
  // Stops the server refuses, each with its own status: one toast a press (the same text stands only once),
  // stacked upwards from the bottom right until the oldest reaches under the filter's pop-up.
  let status = 500;
  await page.route("**/api/rpc/stop_all", (r) => r.fulfill({ status: status++, body: "" }));
  const filter = panel.getByRole("button", { name: "種別" });
  const popUp = page.getByRole("group", { name: "種別" });
  const toasts = page.locator("button", { hasText: /^停止に失敗: サーバーがエラーを返しました（5\d\d）$/ });
  let overlap = null;
  for (let n = 1; n <= 20 && !overlap; n++) {
    await page.getByRole("button", { name: "■ 停止" }).click();
    await until(`toast ${n}`, async () => (await toasts.count()) === n);
    await filter.click();
    await popUp.waitFor();
    const t = await toasts.first().boundingBox();
    const p = await popUp.boundingBox();
    const x0 = Math.max(t.x, p.x), x1 = Math.min(t.x + t.width, p.x + p.width);
    const y0 = Math.max(t.y, p.y), y1 = Math.min(t.y + t.height, p.y + p.height);
    if (x1 - x0 > 4 && y1 - y0 > 4) overlap = { x: (x0 + x1) / 2, y: (y0 + y1) / 2 };
    else {
      await page.keyboard.press("Escape");
      await popUp.waitFor({ state: "detached" });
    }
  }
  assert.ok(overlap, "the oldest toast reaches under the filter's pop-up");
  const top = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest("button")?.textContent ?? null, overlap);
  assert.equal(top, "停止に失敗: サーバーがエラーを返しました（500）");
  await page.unroute("**/api/rpc/stop_all");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "■ 停止" }).click();
  await page.getByRole("button", { name: "▶ 開始" }).waitFor();
  await page.context().close();
});
