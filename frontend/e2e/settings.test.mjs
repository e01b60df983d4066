// The settings screen on the real program, from an empty data folder: first start, receivers, outputs, commit,
// refusals on their cards, and a change made from a second page.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, root, startConsole, stopProcess, tools, until } from "./harness.mjs";

const require = createRequire(import.meta.url);

let scratch, server, front, browser, context;

before(async () => {
  const home = mkdtempSync(path.join(tmpdir(), "orvek-e2e-settings-"));
  const data = path.join(home, "data");
  const out = path.join(home, "captures");
  mkdirSync(data);
  mkdirSync(out);
  const rec = path.join(home, "sample.cu8");
  const g = spawnSync(tools.txgen, ["--plan", path.join(root, "tools/txgen/plans/sample-plan.toml"), "--out", rec, "--seconds", "2"]);
  if (g.status !== 0) throw new Error(`txgen: ${g.stderr}`);
  scratch = { home, data, out, rec, cleanup: () => rmSync(home, { recursive: true, force: true }) };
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

// Rules about names, labels and roles only; colours and layout are not this check's business.
const axeRules = [
  "aria-allowed-attr", "aria-allowed-role", "aria-command-name", "aria-input-field-name", "aria-prohibited-attr",
  "aria-required-attr", "aria-required-children", "aria-required-parent", "aria-roles", "aria-toggle-field-name",
  "aria-tooltip-name", "aria-valid-attr", "aria-valid-attr-value", "button-name", "form-field-multiple-labels",
  "input-button-name", "label", "label-title-only", "select-name",
];

async function axeViolations(page) {
  await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
  const result = await page.evaluate((rules) => window.axe.run(document, { runOnly: { type: "rule", values: rules } }), axeRules);
  assert.ok(result.passes.some((p) => p.id === "label"), "axe checked the form fields");
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

const card = (page, n) => page.locator("[data-radio-id]").nth(n);

test("from the first start to receiving, with every refusal where it belongs", async () => {
  const page = await context.newPage();
  await page.goto(front.url + "/");
  // Nothing configured: the settings open by themselves, with nothing to go back to.
  await page.getByText("無線機がありません。「＋ 無線機を追加」から始めてください。").waitFor();
  assert.equal(await page.getByRole("button", { name: "キャンセル" }).count(), 0);
  const commit = page.getByRole("button", { name: "確定して開始 →" });
  assert.equal(await commit.isDisabled(), true);

  // No device attached here: the new receiver plays an IQ file.
  await page.getByRole("button", { name: "＋ 無線機を追加" }).click();
  const first = card(page, 0);
  assert.equal(await first.getByRole("combobox", { name: "デバイス" }).inputValue(), "cu8:");
  assert.equal(await first.getByRole("textbox", { name: "ラベル" }).inputValue(), "下り");

  const file = first.getByRole("textbox", { name: "cu8 ファイル" });
  await file.fill(path.join(scratch.home, "missing.cu8"));
  await file.blur();
  await first.getByRole("alert").filter({ hasText: "ファイルが見つかりません" }).waitFor();
  await file.fill(scratch.rec);
  await file.blur();
  await first.getByRole("alert").waitFor({ state: "detached" });

  await first.getByRole("combobox", { name: "窓幅" }).selectOption("2048000");
  await first.getByRole("combobox", { name: "プリセット" }).selectOption("sample-plan");
  const ticks = first.getByRole("checkbox", { name: /MHz|\d+\.\d/ });
  // Every channel of the plan lies inside the 2.048 Msps window.
  const planChannels = readFileSync(path.join(root, "data/presets/sample-plan.toml"), "utf8").match(/^\[\[channels\]\]/gm).length;
  await until("the plan's channels listed", async () => (await ticks.count()) === planChannels);
  for (let i = 0; i < planChannels; i++) assert.equal(await ticks.nth(i).isChecked(), true);
  assert.equal(await first.getByRole("textbox", { name: "中心周波数 [MHz]" }).inputValue(), "158");

  const dir = page.getByRole("textbox", { name: "保存先フォルダ" });
  await dir.fill(scratch.rec);
  await dir.blur();
  await page.getByRole("alert").filter({ hasText: `フォルダではありません: ${scratch.rec}` }).waitFor();
  await dir.fill("");
  await dir.blur();
  await page.getByRole("alert").filter({ hasText: "パスを入力してください" }).waitFor();
  await dir.fill(scratch.out);
  await dir.blur();
  await page.getByRole("alert").filter({ hasText: "パスを入力してください" }).waitFor({ state: "detached" });

  // A second receiver on an rtl_tcp server without a host: refused on its own card.
  await page.getByRole("button", { name: "＋ 無線機を追加" }).click();
  const second = card(page, 1);
  await second.getByRole("combobox", { name: "デバイス" }).selectOption("rtltcp:");
  await second.getByRole("textbox", { name: "rtl_tcp のホスト" }).waitFor();
  assert.deepEqual(await axeViolations(page), []);

  const applied = page.waitForResponse((r) => r.url().endsWith("/api/rpc/apply_config"));
  await commit.click();
  assert.equal((await applied).status(), 422);
  const refusal = second.locator("ul.text-red-400 li");
  await refusal.first().waitFor();
  const texts = await refusal.allTextContents();
  assert.ok(texts.some((t) => t.includes("rtl_tcp")), JSON.stringify(texts));
  assert.equal(await first.locator("ul.text-red-400").count(), 0);
  assert.equal(await page.getByRole("heading", { name: "設定" }).isVisible(), true);
  // The edits survive the refusal.
  assert.equal(await file.inputValue(), scratch.rec);
  assert.equal(existsSync(path.join(scratch.data, "config.json")), false);

  await second.getByRole("button", { name: "削除" }).click();
  await commit.click();
  await page.getByRole("toolbar").waitFor();
  await page.getByRole("toolbar").getByText("受信中").waitFor();
  const saved = JSON.parse(readFileSync(path.join(scratch.data, "config.json"), "utf8"));
  assert.equal(saved.radios.length, 1);
  assert.deepEqual(saved.radios[0].device, { type: "cu8", path: scratch.rec });
  assert.equal(saved.output.dir, scratch.out);
  await page.close();
});

test("a commit from a second page parks its change in a dirty first page", async () => {
  const one = await context.newPage();
  const two = await context.newPage();
  for (const p of [one, two]) {
    await p.goto(front.url + "/");
    await p.getByRole("button", { name: "⚙ 設定" }).click();
    await p.getByRole("textbox", { name: "ラベル" }).waitFor();
  }
  await one.getByRole("textbox", { name: "ラベル" }).fill("こちらの編集");
  await two.getByRole("textbox", { name: "ラベル" }).fill("あちらの確定");
  await two.getByRole("button", { name: /^確定して/ }).click();
  await two.getByRole("toolbar").waitFor();
  const notice = one.getByRole("alert").filter({ hasText: "ほかの画面で設定が変わりました" });
  await notice.waitFor();
  assert.equal(await one.getByRole("textbox", { name: "ラベル" }).inputValue(), "こちらの編集");
  await notice.getByRole("button", { name: "読み直す" }).click();
  await notice.waitFor({ state: "detached" });
  assert.equal(await one.getByRole("textbox", { name: "ラベル" }).inputValue(), "あちらの確定");
  // Clean again: Escape closes.
  await one.keyboard.press("Escape");
  await one.getByRole("toolbar").waitFor();
  await one.close();
  await two.close();
});
