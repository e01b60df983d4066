// User presets on the real program, in a scratch user preset folder: duplicate and apply, edit with a renewed
// channel id that the committed configuration follows, import from disk with the overwrite question, export
// as a download, and deletion that a second open page learns of.

import assert from "node:assert/strict";
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, PASSWORD, scratchHome, startConsole, stopProcess, until, USER } from "./harness.mjs";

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

const userDir = () => path.join(scratch.data, "presets");
const userFiles = () => (existsSync(userDir()) ? readdirSync(userDir()).filter((f) => f.endsWith(".toml")).sort() : []);
const savedConfig = () => JSON.parse(readFileSync(path.join(scratch.data, "config.json"), "utf8"));

async function openSettings() {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(front.url + "/");
  await page.getByRole("button", { name: "⚙ 設定" }).click();
  const card = page.locator('[data-radio-id="r1"]');
  await card.waitFor();
  return { page, card, problems };
}

const presetSelect = (card) => card.getByRole("combobox", { name: "プリセット" });

async function commit(page) {
  await page.getByRole("button", { name: /^確定して/ }).click();
  await page.getByRole("button", { name: "⚙ 設定" }).waitFor();
}

test("a duplicated plan is written and applied, and a renewed channel id reaches the saved configuration", async () => {
  const { page, card, problems } = await openSettings();
  assert.equal(await presetSelect(card).inputValue(), "sample-plan");
  await card.getByRole("button", { name: "複製…" }).click();
  const create = page.getByRole("dialog", { name: "プリセットを作成" });
  assert.equal(await create.getByRole("textbox", { name: "表示名" }).inputValue(), "サンプルプラン（試験信号） のコピー");
  await create.getByRole("button", { name: "保存" }).click();
  await create.waitFor({ state: "detached" });
  // The label has no ASCII letters, so the server names it by its fallback.
  await until("the new user preset on the card", async () => (await presetSelect(card).inputValue()) === "user-preset");
  assert.deepEqual(userFiles(), ["user-preset.toml"]);

  await commit(page);
  await until("the committed configuration on the copy", () => savedConfig().radios[0].preset === "user-preset");
  const before = savedConfig().radios[0].monitored;
  assert.ok(before.includes("d1"), JSON.stringify(before));

  await page.getByRole("button", { name: "⚙ 設定" }).click();
  await card.getByRole("button", { name: "編集…" }).click();
  const edit = page.getByRole("dialog", { name: "プリセットを編集" });
  const first = edit.locator("tbody tr").first();
  assert.equal(await first.getByRole("textbox", { name: "名前" }).inputValue(), "試験 下り データ");
  await first.getByRole("textbox", { name: "周波数" }).fill("158.13");
  await edit.getByRole("button", { name: "保存" }).click();
  await edit.waitFor({ state: "detached" });

  const file = readFileSync(path.join(userDir(), "user-preset.toml"), "utf8");
  const renewed = /id = "(c[a-z0-9]{8})"\s*\nname = "試験 下り データ"\s*\nfreq_hz = 158130000/.exec(file);
  assert.ok(renewed, file);
  // The paired uplink follows the new id, and the saved configuration monitors it in place of d1.
  assert.match(file, new RegExp(`id = "u1"[^[]*pair = "${renewed[1]}"`));
  await until("the saved configuration under the new id", () => {
    const m = savedConfig().radios[0].monitored;
    return m.includes(renewed[1]) && !m.includes("d1") && m.length === before.length;
  });
  assert.deepEqual(problems, []);
  await page.close();
});

test("a file chosen from disk imports, a second import asks and yes overwrites; export and delete", async () => {
  const { page, card, problems } = await openSettings();
  const watcher = await openSettings();
  const plan = (label) =>
    `format = 1\nlabel = "${label}"\ncenter_hz = 158000000\ntables = "orv-std"\n\n[[channels]]\nid = "a1"\nname = "取込 下り"\nfreq_hz = 158125000\ndirection = "down"\nkind = "data"\ngroup = "取込"\n`;
  const source = path.join(scratch.home, "My Plan.toml");
  writeFileSync(source, plan("取り込み 一"));
  const chooser = page.getByLabel("プリセットのファイル");
  await chooser.setInputFiles(source);
  await until("the imported preset on the card", async () => (await presetSelect(card).inputValue()) === "myplan");
  assert.equal(readFileSync(path.join(userDir(), "myplan.toml"), "utf8"), plan("取り込み 一"));
  await until("the other page's list", async () => (await watcher.card.locator('option[value="myplan"]').count()) === 1);

  writeFileSync(source, plan("取り込み 二"));
  const asked = [];
  page.once("dialog", (d) => {
    asked.push(d.message());
    void d.accept();
  });
  await chooser.setInputFiles(source);
  await until("the overwritten file", () => readFileSync(path.join(userDir(), "myplan.toml"), "utf8") === plan("取り込み 二"));
  assert.deepEqual(asked, ["同じ ID の自分用プリセット（myplan）があります。上書きしますか？"]);
  await until("the new label in the list", async () => (await presetSelect(card).locator("option:checked").textContent()) === "取り込み 二");

  const [download] = await Promise.all([page.waitForEvent("download"), card.getByRole("button", { name: "書き出す…" }).click()]);
  assert.equal(download.suggestedFilename(), "myplan.toml");
  assert.deepEqual(readFileSync(await download.path()), readFileSync(path.join(userDir(), "myplan.toml")));

  // The committed configuration still uses the copy: refused before any question.
  await presetSelect(card).selectOption("user-preset");
  let questions = 0;
  const count = () => questions++;
  page.on("dialog", count);
  await card.getByRole("button", { name: "プリセットを削除" }).click();
  await page.getByText("確定済みの設定で、無線機「試験受信機」がこのプリセットを使っています。", { exact: false }).waitFor();
  page.off("dialog", count);
  assert.equal(questions, 0);

  await presetSelect(card).selectOption("myplan");
  page.once("dialog", (d) => {
    asked.push(d.message());
    void d.accept();
  });
  await card.getByRole("button", { name: "プリセットを削除" }).click();
  await until("the file removed", () => !userFiles().includes("myplan.toml"));
  assert.equal(asked[1], "自分用プリセット「取り込み 二」を削除しますか？");
  await until("the card detached", async () => (await presetSelect(card).inputValue()) === "");
  await until("the other page's list without it", async () => (await watcher.card.locator('option[value="myplan"]').count()) === 0);
  assert.deepEqual(userFiles(), ["user-preset.toml"]);
  assert.deepEqual([...problems, ...watcher.problems], []);
  await watcher.page.close();
  await page.close();
});

test("at 1600 px every row's 削除 button of the editor stands on one line", async () => {
  const wide = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD }, locale: "ja-JP", viewport: { width: 1600, height: 1000 } });
  const page = await wide.newPage();
  await page.goto(front.url + "/");
  await page.getByRole("button", { name: "⚙ 設定" }).click();
  const card = page.locator('[data-radio-id="r1"]');
  await card.getByRole("button", { name: "複製…" }).click();
  const dialog = page.getByRole("dialog", { name: "プリセットを作成" });
  const buttons = dialog.getByRole("button", { name: "この波を削除" });
  await buttons.first().waitFor();
  const lines = await buttons.evaluateAll((els) =>
    els.map((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    }),
  );
  assert.ok(lines.length >= 2, `${lines.length} rows`);
  assert.deepEqual(lines, lines.map(() => 1));
  await wide.close();
});
