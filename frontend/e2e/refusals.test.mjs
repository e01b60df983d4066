// The console's real refusals reach the user as the page's error texts; last, a restart with a new password.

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
  await page.getByRole("region", { name: "無線機" }).getByText("試験受信機").waitFor();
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

// Last: the console comes back on the same port with another password.
test("a 401 after a restart shows the sign-in message and the page stops reconnecting", async () => {
  const page = await browser.contexts()[0].newPage();
  const sockets = [];
  page.on("websocket", (ws) => sockets.push(ws));
  await page.goto(front.url + "/");
  await page.getByRole("region", { name: "無線機" }).getByText("試験受信機").waitFor();
  assert.equal(sockets.length, 1);

  const { port } = server;
  await stopProcess(server.proc);
  await page.getByText("サーバーに接続できません。つなぎ直しています…").waitFor();
  server = await startConsole(scratch, port, {}, "another-password");

  const alert = page.getByRole("alert").filter({ hasText: "ページを再読み込みして、ログインし直してください" });
  await alert.waitFor({ timeout: 60_000 });
  assert.equal(await page.getByText("サーバーに接続できません。つなぎ直しています…").count(), 0);
  // No further upgrade once the refusal is known: the count stays through more than two retry delays.
  const tried = sockets.length;
  const upgrades = [];
  const onRequest = (req) => req.url().endsWith("/api/events") && upgrades.push(req.method());
  page.on("request", onRequest);
  await page.waitForTimeout(5_000);
  page.off("request", onRequest);
  assert.equal(sockets.length, tried);
  assert.deepEqual(upgrades, []);
  // The server did answer every try with 401.
  const res = await fetch(server.url + "/api/events", { method: "HEAD" });
  assert.equal(res.status, 401);
  await until("the alert still stands", () => alert.isVisible());
});
