// The console's real refusals reach the user as the page's error texts.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, pageModule, rpc, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, front, browser, errorText;

before(async () => {
  // A receiver whose preset does not exist: the engine refuses the configuration.
  scratch = scratchHome({ seconds: 1, radio: { preset: "no-such-plan", monitored: [] } });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  ({ errorText } = await pageModule("lib/transport/errors.ts"));
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

test("the 422 bodies of the real console turn into their texts", async () => {
  const config = (await rpc(server.url, "load_config_cmd")).body;
  const cases = [
    ["apply_config", { config }, "無線機 r1: プリセットが選ばれていないか、見つからない"],
    ["set_iq_recording", { radioId: "zz", on: true }, "無線機 zz が無い"],
    ["cu8_control", { radioId: "zz", command: { type: "pause" } }, "無線機 zz が無い"],
    ["read_jsonl", { name: "../x", offset: 0, maxBytes: 10 }, null],
  ];
  for (const [name, args, text] of cases) {
    const r = await rpc(server.url, name, args);
    assert.equal(r.status, 422, `${name}: ${JSON.stringify(r.body)}`);
    if (text !== null) assert.equal(errorText(r.body), text, name);
    else assert.equal(typeof errorText(r.body), "string");
  }
  const list = (await rpc(server.url, "apply_config", { config })).body;
  assert.ok(Array.isArray(list) && list[0].code === "unknown_preset", JSON.stringify(list));
});

test("a refused start shows the refusal as a toast", async () => {
  const page = await browser.contexts()[0].newPage();
  await page.goto(front.url + "/");
  await page.getByRole("list", { name: "受信機" }).getByText("試験受信機").waitFor();
  await page.getByRole("button", { name: "▶ 開始" }).click();
  const toast = page.getByRole("button", { name: "設定の反映に失敗: 無線機 r1: プリセットが選ばれていないか、見つからない" });
  await toast.waitFor();
  // A second refusal with the same text does not pile up.
  const answered = page.waitForResponse((res) => res.url().endsWith("/api/rpc/apply_config"));
  const start = page.getByRole("button", { name: "▶ 開始" });
  await start.click();
  assert.equal((await answered).status(), 422);
  // The button is busy until the refusal has been handled.
  await until("start enabled again", () => start.isEnabled());
  assert.equal(await toast.count(), 1);
  await toast.click();
  await toast.waitFor({ state: "detached" });
});
