// The desktop program's two windows, played by two pages of one browser context: each page gets a page bridge
// from an init script whose commands go to the real program, and the shell's events are relayed between the
// pages by the test, which counts them.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, rpc, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";

let scratch, server, front, browser, context;
const pages = new Map(); // label -> page
const sent = []; // every shell event emitted: {from, event, payload}

// Runs in the page before its scripts: the bridge as the desktop shell gives it.
function fakeShell(label) {
  const listeners = new Map();
  const drags = new Set();
  class Channel {
    constructor(onmessage) {
      this.onmessage = onmessage;
    }
    close() {}
  }
  const rpcCall = async (name, args) => {
    const res = await fetch("/api/rpc/" + name, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args) });
    const text = await res.text();
    const body = text === "" ? null : JSON.parse(text);
    if (res.status === 200) return body;
    if (res.status === 422) throw body;
    throw `status ${res.status}`;
  };
  // The program's events reach the page on the subscription's channel; notices are shell events.
  const subscribe = (channel) => {
    const ws = new WebSocket(location.origin.replace(/^http/, "ws") + "/api/events");
    ws.binaryType = "arraybuffer";
    ws.onmessage = (m) => {
      if (typeof m.data !== "string") return;
      const v = JSON.parse(m.data);
      if (v.type === "config_changed" || v.type === "presets_changed") window.__shellEmit(v.type, null);
      else channel.onmessage?.(v);
    };
  };
  window.__shellDeliver = (event, payload) => {
    for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload });
  };
  window.__shellDrag = (e) => drags.forEach((h) => h(e));
  window.__ORVEK__ = Object.freeze({
    label,
    Channel,
    invoke: async (name, args = {}) => {
      if (name === "subscribe") return subscribe(args.onEvent), null;
      if (name === "open_settings" || name === "close_settings") return window.__shellCommand(name);
      return rpcCall(name, args);
    },
    listen: async (event, h) => {
      listeners.set(event, [...(listeners.get(event) ?? []), h]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((x) => x !== h));
    },
    emit: (event, payload) => window.__shellEmit(event, payload ?? null),
    ask: async () => true,
    onDragDrop: async (h) => {
      drags.add(h);
      return () => drags.delete(h);
    },
  });
}

async function openWindow(label) {
  const page = await context.newPage();
  pages.set(label, page);
  page.on("close", () => pages.get(label) === page && pages.delete(label));
  await page.addInitScript(fakeShell, label);
  await page.goto(front.url + "/");
  return page;
}

before(async () => {
  scratch = scratchHome({ seconds: 2 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
  // Physical pixels are twice the page's: a drop position divided twice, or not at all, misses its card.
  context = await browser.newContext({ httpCredentials: { username: "listener", password: "e2e-パスワード" }, locale: "ja-JP", deviceScaleFactor: 2, viewport: { width: 1300, height: 900 } });
  await context.exposeBinding("__shellEmit", ({ page }, event, payload) => {
    const from = [...pages].find(([, p]) => p === page)?.[0];
    sent.push({ from, event, payload });
    for (const p of pages.values()) p.evaluate(([e, pl]) => window.__shellDeliver(e, pl), [event, payload]).catch(() => {});
  });
  await context.exposeBinding("__shellCommand", async (_, name) => {
    if (name === "open_settings") {
      if (pages.has("settings")) await pages.get("settings").bringToFront();
      else await openWindow("settings");
    } else {
      if (!pages.has("settings")) throw "設定ウィンドウはありません";
      await pages.get("settings").close();
    }
    return null;
  });
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const syncs = () => sent.filter((m) => m.event === "store_sync");

// Every page's earlier emits have reached the test once a marker sent after them has.
async function settled() {
  for (const [label, page] of pages) {
    const mark = `mark-${label}-${sent.length}-${Math.random()}`;
    await page.evaluate((m) => window.__shellEmit("mark", m), mark);
    await until("the marker", () => sent.some((s) => s.payload === mark));
  }
}

// Nothing goes back and forth by itself: two marker rounds see no new message.
async function quiet() {
  await settled();
  const n = syncs().length;
  await settled();
  await settled();
  assert.equal(syncs().length, n, JSON.stringify(syncs().slice(n)));
}

// Once the program's own events stop, the windows fall silent: a loop never would.
async function fallsSilent() {
  await until("the windows falling silent", async () => {
    await settled();
    const n = syncs().length;
    await settled();
    await settled();
    return syncs().length === n;
  });
}

const card = (page, n) => page.locator("[data-radio-id]").nth(n);

test("the settings window asks, the main window answers, and a commit there shows here", async () => {
  const main = await openWindow("main");
  await main.getByRole("toolbar").waitFor();
  await quiet();

  await main.getByRole("button", { name: "⚙ 設定" }).click();
  await until("the settings window", () => pages.has("settings"));
  const settings = pages.get("settings");
  const label = card(settings, 0).getByRole("textbox", { name: "ラベル" });
  await until("the receiver from the main window", async () => (await label.inputValue()) === "試験受信機");
  await quiet();

  const request = syncs().findIndex((m) => m.from === "settings");
  assert.deepEqual(syncs()[request].payload, { from: "settings", request: true });
  const answer = syncs().slice(request + 1).find((m) => m.from === "main");
  assert.deepEqual(Object.keys(answer.payload.state).sort(), ["config", "presets", "statuses", "update"]);
  assert.ok(answer.payload.state.presets.some((p) => p.id === "sample-plan"));
  // The settings window applied the answer without sending it back.
  assert.deepEqual(syncs().filter((m) => m.from === "settings").length, 1);

  // A second "⚙ 設定" brings the same window forward.
  await main.getByRole("button", { name: "⚙ 設定" }).click();
  await settled();
  assert.equal(context.pages().length, 2);

  const before = syncs().length;
  await label.fill("同期した名前");
  await settings.getByRole("button", { name: /^確定/ }).click();
  await until("the settings window closed", () => !pages.has("settings"));
  // The receiver now runs and the main window sends its states until it is stopped.
  assert.equal((await rpc(server.url, "stop_all")).status, 200);
  await fallsSilent();
  const after = syncs().slice(before);
  // Each message carries only what changed: the settings window its configuration; the main window its
  // re-read after the program announced the change, and the receiver restarting.
  const fromSettings = after.filter((m) => m.from === "settings");
  assert.deepEqual(fromSettings.map((m) => Object.keys(m.payload.state)), [["config"]]);
  assert.equal(fromSettings[0].payload.state.config.radios[0].label, "同期した名前");
  for (const m of after.filter((m) => m.from === "main"))
    for (const k of Object.keys(m.payload.state)) assert.ok(k === "config" || k === "statuses", JSON.stringify(m));

  // The next settings window starts from the committed configuration.
  await main.getByRole("button", { name: "⚙ 設定" }).click();
  await until("the settings window", () => pages.has("settings"));
  const again = card(pages.get("settings"), 0).getByRole("textbox", { name: "ラベル" });
  await until("the committed label", async () => (await again.inputValue()) === "同期した名前");
  await pages.get("settings").getByRole("button", { name: "キャンセル" }).click();
  await until("closed through close_settings", () => !pages.has("settings"));
  await fallsSilent();
  await main.close();
});

test("a configuration changed elsewhere waits while the settings hold edits, and is committed once they close", async () => {
  const main = await openWindow("main");
  await main.getByRole("toolbar").waitFor();
  await main.getByRole("button", { name: "⚙ 設定" }).click();
  await until("the settings window", () => pages.has("settings"));
  const settings = pages.get("settings");
  const label = card(settings, 0).getByRole("textbox", { name: "ラベル" });
  await label.waitFor();
  await until("the configuration arrived", async () => (await label.inputValue()) !== "");
  await label.fill("編集中");

  // Another client of the program commits a change.
  const current = (await rpc(server.url, "load_config_cmd")).body;
  current.radios[0].label = "よそで確定";
  assert.equal((await rpc(server.url, "save_config_cmd", { config: current })).status, 200);

  await settings.getByRole("alert").filter({ hasText: "ほかの画面で設定が変わりました" }).waitFor();
  assert.equal(await label.inputValue(), "編集中");
  await quiet();

  await settings.getByRole("button", { name: "キャンセル" }).click();
  await until("the settings window closed", () => !pages.has("settings"));
  await main.getByRole("button", { name: "⚙ 設定" }).click();
  await until("the settings window", () => pages.has("settings"));
  const again = card(pages.get("settings"), 0).getByRole("textbox", { name: "ラベル" });
  await until("the parked configuration is the committed one", async () => (await again.inputValue()) === "よそで確定");
  await pages.get("settings").getByRole("button", { name: "キャンセル" }).click();
  await until("closed", () => !pages.has("settings"));
  await main.close();
});

test("\"2 行\" chosen in the settings window switches the main window's log rows at once", async () => {
  const main = await openWindow("main");
  const list = main.locator('[data-testid="log-scroll"] > [role="list"]').first();
  await list.waitFor({ state: "attached" });
  const oneLine = () => list.evaluate((el) => el.classList.contains("w-max"));
  assert.equal(await oneLine(), true);

  await main.getByRole("button", { name: "⚙ 設定" }).click();
  await until("the settings window", () => pages.has("settings"));
  const settings = pages.get("settings");
  await settings.getByRole("radio", { name: "2 行", exact: true }).check();
  await until("two rows in the main window", async () => !(await oneLine()));
  assert.ok(sent.some((m) => m.event === "local_prefs_changed" && m.from === "settings"));
  // Without "確定": the settings window still holds its page.
  assert.equal(pages.has("settings"), true);

  await settings.getByRole("radio", { name: "1 行（横にスクロール）" }).check();
  await until("one row again", () => oneLine());
  await settings.getByRole("button", { name: "キャンセル" }).click();
  await until("closed", () => !pages.has("settings"));
  await main.close();
});

async function dropAt(page, target, paths) {
  const box = await target.boundingBox();
  const ratio = await page.evaluate(() => window.devicePixelRatio);
  assert.equal(ratio, 2);
  const position = { x: Math.round((box.x + box.width / 2) * ratio), y: Math.round((box.y + box.height / 2) * ratio) };
  await page.evaluate(([position, paths]) => {
    window.__shellDrag({ type: "enter", position, paths: [] });
    window.__shellDrag({ type: "over", position, paths: [] });
    window.__shellDrag({ type: "drop", position, paths });
  }, [position, paths]);
}

test("a file dropped on a card, or anywhere with one receiver, goes to that receiver", async () => {
  const main = await openWindow("main");
  await main.getByRole("toolbar").waitFor();
  await main.getByRole("button", { name: "⚙ 設定" }).click();
  await until("the settings window", () => pages.has("settings"));
  const settings = pages.get("settings");
  await card(settings, 0).waitFor();

  // One receiver: a drop on the page's heading still reaches it.
  await dropAt(settings, settings.getByRole("heading", { name: "設定" }), ["/data/one.cu8"]);
  const file0 = card(settings, 0).getByRole("textbox", { name: "cu8 ファイル" });
  await until("the first card plays the dropped file", async () => (await file0.inputValue()) === "/data/one.cu8");

  await settings.getByRole("button", { name: "＋ 無線機を追加" }).click();
  await card(settings, 1).waitFor();
  await dropAt(settings, card(settings, 1).getByRole("textbox", { name: "ラベル" }), ["/data/two.cu8", "/data/ignored.cu8"]);
  const file1 = card(settings, 1).getByRole("textbox", { name: "cu8 ファイル" });
  await until("the second card plays the dropped file", async () => (await file1.inputValue()) === "/data/two.cu8");
  assert.equal(await file0.inputValue(), "/data/one.cu8");

  // Two receivers and a drop outside both cards: nobody is switched.
  await dropAt(settings, settings.getByRole("heading", { name: "設定" }), ["/data/three.cu8"]);
  await settled();
  assert.equal(await file0.inputValue(), "/data/one.cu8");
  assert.equal(await file1.inputValue(), "/data/two.cu8");
  await main.close();
  await settings.close();
});
