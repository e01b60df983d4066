// The program's own services on the settings page: in a browser against the real program, and in a desktop
// settings window whose page bridge the test puts in (its shell-only commands answered by the test, the rest
// passed to the real program's console).

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, rpc, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";
import { installBridge } from "./settingsBridge.mjs";

let scratch, server, front, browser, context;

before(async () => {
  scratch = scratchHome({ seconds: 2 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser, context } = await launchBrowser());
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

test("a browser shows only what applies to it", async () => {
  const page = await context.newPage();
  const asked = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/api/rpc/server_info")) asked.push(Date.now());
  });
  await page.goto(front.url + "/");
  await page.getByRole("button", { name: "⚙ 設定" }).click();
  const audio = page.locator("section", { has: page.getByRole("heading", { name: "音声の出力" }) });
  await audio.getByText("この環境では出力デバイスを選べません。OS の既定のデバイスで再生します。").waitFor();
  // The start-up's own question and the settings' one.
  await until("the settings asked server_info", () => asked.length === 2);
  for (const name of ["ブラウザからの操作", "診断", "サーバーの更新"])
    assert.equal(await page.getByRole("heading", { name }).count(), 0, name);
  assert.equal(await page.getByRole("button", { name: "オープンソースライセンス" }).count(), 0);
  assert.equal(await page.getByText(/^バージョン /).count(), 0);
  assert.equal(await page.getByRole("combobox", { name: "出力デバイス" }).count(), 0);

  // Back to the main screen and into the settings again: no further question.
  await page.getByRole("button", { name: "キャンセル" }).click();
  await page.getByRole("button", { name: "⚙ 設定" }).click();
  await audio.waitFor();
  assert.equal(asked.length, 2);
  await page.close();
});

async function settingsWindow() {
  const page = await context.newPage();
  await page.addInitScript(installBridge);
  const scripts = [];
  page.on("response", (r) => {
    if (r.request().resourceType() === "script") scripts.push(r.text().catch(() => ""));
  });
  await page.goto(front.url + "/");
  await page.getByRole("heading", { name: "ブラウザからの操作" }).waitFor();
  return { page, scripts, sent: (name) => page.evaluate((n) => window.__calls.filter((c) => c.name === n).map((c) => c.args), name) };
}

const fake = (page, change) => page.evaluate(change);

test("the desktop settings window: web console, audio output, diagnostics and version", async () => {
  const { page, sent } = await settingsWindow();

  // Web console: refusals happen before anything is sent.
  const port = page.getByRole("textbox", { name: "ポート", exact: true });
  await port.fill("80");
  await port.blur();
  await page.getByRole("alert").filter({ hasText: "ポートは 1024〜65535 の範囲で指定してください" }).waitFor();
  await port.fill("35262");
  await port.press("Enter");
  await page.getByRole("alert").waitFor({ state: "detached" });
  const hosts = page.getByRole("combobox", { name: "待ち受けるホスト" });
  await hosts.fill("0.0.0.0");
  await hosts.blur();
  await page.getByRole("alert").filter({ hasText: "ループバック以外（0.0.0.0）で待ち受けるには、ユーザーとパスワードを設定してください" }).waitFor();
  assert.deepEqual(await sent("set_web_console"), []);
  await port.fill("40000");
  await port.blur();
  await page.getByText("開けるのは、この PC の中からだけです。", { exact: false }).waitFor();
  await until("the port change", async () => (await sent("set_web_console")).length === 1);
  assert.deepEqual(await sent("set_web_console"), [{ enabled: false, port: 40000, hosts: null, auth: null }]);

  // Audio output: the list, a chosen device that went away, a failure that falls back, and reconnecting.
  const device = page.getByRole("combobox", { name: "出力デバイス" });
  await device.waitFor();
  assert.deepEqual(await device.locator("option").allTextContents(), ["OS の既定", "USB スピーカー", "ヘッドセット"]);
  await device.selectOption({ label: "ヘッドセット" });
  await until("the device chosen", async () => (await sent("audio_output_select")).length === 1);
  assert.deepEqual(await sent("audio_output_select"), [{ id: "hw:2" }]);
  await fake(page, () => (window.__fake.devices = [{ id: "hw:1", name: "USB スピーカー" }]));
  await page.getByRole("button", { name: "再読み込み" }).click();
  await device.locator("option", { hasText: "ヘッドセット（見つかりません）" }).waitFor({ state: "attached" });
  assert.equal(await device.inputValue(), "hw:2");
  await fake(page, () => (window.__fake.selectFails = "音声の出力のスレッドが止まっています"));
  await device.selectOption({ label: "USB スピーカー" });
  await page.getByText("OS の既定のデバイスで再生しています（音声の出力のスレッドが止まっています）").waitFor();
  await page.getByText("出力デバイスの切り替えに失敗: 音声の出力のスレッドが止まっています").waitFor();
  await fake(page, () => {
    window.__fake.selectFails = null;
    window.__fake.devices = [
      { id: "hw:1", name: "USB スピーカー" },
      { id: "hw:2", name: "ヘッドセット" },
    ];
  });
  await page.getByRole("button", { name: "もう一度つなぐ" }).click();
  await page.getByText(/OS の既定のデバイスで再生しています/).waitFor({ state: "detached" });
  assert.deepEqual((await sent("audio_output_select")).at(-1), { id: "hw:2" });
  assert.equal(await device.inputValue(), "hw:2");

  // Diagnostics: a saved path, a cancelled save that shows nothing, a copy.
  const diagnostics = page.locator("section", { has: page.getByRole("heading", { name: "診断" }) });
  await diagnostics.getByRole("button", { name: "診断レポートを保存…" }).click();
  await diagnostics.getByText("保存しました: /home/u/orvek-診断.zip").waitFor();
  await fake(page, () => (window.__fake.saveAnswer = null));
  await diagnostics.getByRole("button", { name: "診断レポートを保存…" }).click();
  await until("the second save answered", async () => (await sent("diagnostic_report_save")).length === 2);
  await diagnostics.getByRole("status").waitFor({ state: "detached" });
  await diagnostics.getByRole("button", { name: "クリップボードにコピー" }).click();
  await diagnostics.getByText("コピーしました").waitFor();

  // The version line shows the real program's version; the beta choice is saved and checked at once.
  const version = (await rpc(server.url, "app_version")).body;
  await page.getByText(`バージョン ${version}`, { exact: true }).waitFor();
  await page.getByRole("checkbox", { name: /ベータ版も受け取る/ }).check();
  await page.getByText("最新のバージョンです").waitFor();
  assert.deepEqual(await sent("set_update_beta"), [{ beta: true }]);
  assert.deepEqual(await sent("update_check"), [{ mode: "normal" }]);
  await page.close();
});

test("the notices dialog lists the real dependencies, from a chunk loaded only when it opens", async () => {
  const { page, scripts } = await settingsWindow();
  const loadedText = async () => (await Promise.all(scripts)).join("\n");
  assert.ok(!(await loadedText()).includes("Boost Software License"), "the list is not in the start-up bundle");

  await page.getByRole("button", { name: "オープンソースライセンス" }).click();
  const dialog = page.getByRole("dialog", { name: "オープンソースライセンス" });
  await dialog.getByText("このアプリは次のソフトウェアを含みます。行を開くと、著作権表示と許諾文の全文が出ます。").waitFor();
  const heading = await dialog.getByRole("heading", { name: /^依存しているソフトウェア（\d+）$/ }).textContent();
  const count = Number(/（(\d+)）/.exec(heading)[1]);
  assert.equal(await dialog.locator("details").count(), count);
  // No sources were taken into the tree: that group is left out.
  assert.equal(await dialog.getByRole("heading", { name: /取り込んだソース/ }).count(), 0);
  for (const name of ["react", "zustand", "dockview-core", "GTK", "WebKitGTK", "libsodium", "Boost"])
    await dialog.locator("summary", { hasText: new RegExp(`^${name.replace(/[+]/g, "\\+")} `) }).first().waitFor();
  // Development tools never ship.
  for (const name of ["vite", "vitest", "typescript"]) assert.equal(await dialog.locator("summary", { hasText: new RegExp(`^${name} `) }).count(), 0, name);
  assert.equal(await dialog.locator("[data-license-text]").count(), 0);

  const boost = dialog.locator("details", { has: page.locator("summary", { hasText: /^Boost / }) });
  await boost.locator("summary").click();
  await boost.locator("[data-license-text]", { hasText: "Boost Software License" }).first().waitFor();
  assert.equal(await dialog.locator("[data-license-text]").count(), await boost.locator("[data-license-text]").count());
  await boost.locator("summary").click();
  await boost.locator("[data-license-text]").first().waitFor({ state: "detached" });
  assert.ok((await loadedText()).includes("Boost Software License"), "the list came as its own chunk");

  await dialog.getByRole("button", { name: "閉じる" }).click();
  await dialog.waitFor({ state: "detached" });
  await page.close();
});
