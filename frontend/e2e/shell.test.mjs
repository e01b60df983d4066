// The main screen's dock on the real program: the first layouts by window size and screen shape, saved
// layouts per shape, collapsing groups, the display switches, the panel menu, keyboard and names, and the
// touch rules of the tab strips (long press, drag, swipe and glide).

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, pageAddress, PASSWORD, rpc, scratchHome, startConsole, stopProcess, until, USER } from "./harness.mjs";

const require = createRequire(import.meta.url);
let scratch, server, front, browser;

before(async () => {
  scratch = scratchHome({ seconds: 30 });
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

async function newPage({ width, height, touch = false }) {
  const context = await browser.newContext({
    httpCredentials: { username: USER, password: PASSWORD },
    locale: "ja-JP",
    viewport: { width, height },
    ...(touch ? { hasTouch: true, isMobile: true } : {}),
  });
  await context.addInitScript(() => {
    window.__vibrations = [];
    Object.defineProperty(navigator, "vibrate", { configurable: true, value: (ms) => (window.__vibrations.push(ms), true) });
  });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  return page;
}

// The dock's groups as drawn: their tab titles (the shown one first marked), and their boxes.
function groups(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll(".dv-groupview")].map((g) => {
      const r = g.getBoundingClientRect();
      const tabs = [...g.querySelectorAll(".dv-tab")];
      return {
        tabs: tabs.map((t) => t.textContent),
        shown: tabs.find((t) => t.classList.contains("dv-active-tab"))?.textContent,
        x: Math.round(r.x),
        y: Math.round(r.y),
        w: Math.round(r.width),
        h: Math.round(r.height),
      };
    }),
  );
}

const groupOf = (gs, title) => gs.find((g) => g.tabs.includes(title));
const savedKeys = (page) => page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith("orvek.layout")).sort());

async function open(page, { fresh = true } = {}) {
  await page.goto(front.url + "/");
  if (fresh) {
    await page.evaluate(() => localStorage.clear());
    await page.reload();
  }
  await page.locator(".dv-tab", { hasText: "detail" }).waitFor();
  await until("the layout saved", async () => (await savedKeys(page)).length > 0);
}

async function dockHeight(page) {
  return page.getByTestId("dock").evaluate((el) => el.getBoundingClientRect().height);
}

// A viewport whose dock is exactly `height` high under the toolbar.
async function pageWithDock(width, height) {
  const page = await newPage({ width, height: height + 100 });
  await open(page);
  const extra = (await page.viewportSize()).height - (await dockHeight(page));
  await page.setViewportSize({ width, height: height + extra });
  await page.evaluate(() => localStorage.clear());
  await page.reload();
  await page.locator(".dv-tab", { hasText: "detail" }).waitFor();
  assert.equal(await dockHeight(page), height);
  return page;
}

const split = ["生フレーム（下り）", "生フレーム（上り）", "復号情報（下り）", "復号情報（上り）"];

describe("first layouts", () => {
  test("1280 px with a mouse and an 800 px dock: radios and channels on top, the log row 244 px, detail 220 px", async (t) => {
    const page = await pageWithDock(1280, 800);
    const gs = await groups(page);
    const radios = groupOf(gs, "受信");
    const channels = groupOf(gs, "チャンネル一覧");
    assert.deepEqual(channels.tabs, ["チャンネル一覧", "コンスタレーション"]);
    assert.equal(channels.shown, "チャンネル一覧");
    assert.equal(channels.y, radios.y);
    assert.ok(channels.x >= radios.x + radios.w - 1);
    const row = split.map((title) => groupOf(gs, title));
    for (let i = 0; i < row.length; i++) {
      assert.deepEqual(row[i].tabs, [split[i]]);
      assert.equal(row[i].h, 244);
      assert.equal(row[i].y, radios.y + radios.h);
      if (i > 0) assert.ok(row[i].x > row[i - 1].x);
    }
    const detail = groupOf(gs, "detail");
    assert.equal(detail.h, 220);
    assert.equal(detail.w, 1280);
    assert.equal(detail.y, row[0].y + 244);
    assert.deepEqual(await savedKeys(page), ["orvek.layout"]);
    const took = await page.evaluate(() => performance.getEntriesByName("orvek-layout").map((m) => m.duration));
    t.diagnostic(`layout built ${took.map((x) => x.toFixed(1)).join(", ")} ms after the configuration arrived`);
    await page.context().close();
  });

  test("1000 px: one radio puts channels first in the row below", async () => {
    const page = await newPage({ width: 1000, height: 800 });
    await open(page);
    const gs = await groups(page);
    const radios = groupOf(gs, "受信");
    const channels = groupOf(gs, "チャンネル一覧");
    assert.equal(radios.w, 1000);
    assert.equal(channels.y, radios.y + radios.h);
    assert.equal(channels.x, 0);
    assert.equal(groupOf(gs, "生フレーム（下り）").y, channels.y);
    await page.context().close();
  });

  test("1000 px with two radios and split keeps channels to the right of the radios", async () => {
    const two = scratchHome({ seconds: 2 });
    const file = path.join(two.data, "config.json");
    const config = JSON.parse(readFileSync(file, "utf8"));
    config.radios.push({ ...config.radios[0], id: "r2", label: "二台目" });
    writeFileSync(file, JSON.stringify(config));
    const console2 = await startConsole(two);
    const front2 = await pageAddress(console2);
    try {
      const page = await newPage({ width: 1000, height: 800 });
      await page.goto(front2.url + "/");
      await page.locator(".dv-tab", { hasText: "detail" }).waitFor();
      await until("the layout built", async () => (await groups(page)).length === 7);
      const gs = await groups(page);
      const radios = groupOf(gs, "受信");
      const channels = groupOf(gs, "チャンネル一覧");
      assert.equal(channels.y, radios.y);
      assert.ok(channels.x > radios.x);
      assert.equal(groupOf(gs, "生フレーム（下り）").y, radios.y + radios.h);
      await page.context().close();
    } finally {
      await front2.close();
      await stopProcess(console2.proc);
      two.cleanup();
    }
  });

  test("a phone in portrait, turned sideways after 200 ms and back to its saved portrait layout", async () => {
    const page = await newPage({ width: 390, height: 844, touch: true });
    assert.equal(await page.evaluate(() => matchMedia("(pointer: coarse)").matches), true);
    await open(page);
    let gs = await groups(page);
    assert.equal(gs.length, 3);
    assert.deepEqual(gs[0].tabs, ["受信"]);
    assert.deepEqual(gs[1].tabs, [...split, "チャンネル一覧", "コンスタレーション"]);
    assert.equal(gs[1].shown, "生フレーム（下り）");
    assert.deepEqual(gs[2].tabs, ["detail"]);
    assert.ok(gs[0].y < gs[1].y && gs[1].y < gs[2].y);
    // the user moves things: the log group's shown tab becomes the channel table
    await page.locator(".dv-tab", { hasText: "チャンネル一覧" }).click();
    await until("the portrait layout saved with the channel table shown", async () =>
      (await page.evaluate(() => localStorage.getItem("orvek.layout.phone")))?.includes('"activeView":"channels"'),
    );

    await page.setViewportSize({ width: 844, height: 390 });
    await until("the landscape layout", async () => (await groups(page)).length === 2);
    gs = await groups(page);
    const left = groupOf(gs, "復号情報（下り）");
    assert.deepEqual(left.tabs, ["復号情報（下り）", "復号情報（上り）", "生フレーム（下り）", "生フレーム（上り）", "チャンネル一覧", "コンスタレーション"]);
    const right = groupOf(gs, "detail");
    assert.deepEqual(right.tabs, ["detail", "受信"]);
    assert.ok(right.x > left.x);
    assert.ok(Math.abs(right.w - 338) <= 2, `detail ${right.w} px wide`);
    assert.deepEqual(await savedKeys(page), ["orvek.layout.landscape", "orvek.layout.phone"]);

    await page.setViewportSize({ width: 390, height: 844 });
    await until("the portrait layout back", async () => (await groups(page)).length === 3);
    gs = await groups(page);
    assert.equal(groupOf(gs, "チャンネル一覧").shown, "チャンネル一覧");
    await page.context().close();
  });
});

describe("saved layouts", () => {
  test("a layout of v 2 or with no panels is ignored and the default saved over it; the form-less one moves", async () => {
    const page = await newPage({ width: 1280, height: 800 });
    await open(page);
    const good = await page.evaluate(() => localStorage.getItem("orvek.layout"));
    for (const bad of [{ ...JSON.parse(good), v: 2 }, { ...JSON.parse(good), dock: { ...JSON.parse(good).dock, panels: {} } }]) {
      const p = await newPage({ width: 1280, height: 800 });
      // seeded once, before the page's scripts run
      await p.context().addInitScript((text) => {
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        localStorage.setItem("orvek.layout", text);
      }, JSON.stringify(bad));
      await p.goto(front.url + "/");
      await until("the default built", async () => (await groups(p)).length === 7);
      await until("and saved over the bad one", async () => {
        const saved = JSON.parse(await p.evaluate(() => localStorage.getItem("orvek.layout")));
        return saved.v === 1 && Object.keys(saved.dock.panels).length === 8;
      });
      await p.context().close();
    }
    await page.context().close();

    // A layout saved without a form, made on a phone-sized screen, goes to the phone's key on a phone.
    const phone = await newPage({ width: 390, height: 844, touch: true });
    await open(phone);
    const portrait = JSON.parse(await phone.evaluate(() => localStorage.getItem("orvek.layout.phone")));
    // only the detail left open, as the user's own
    delete portrait.dock.panels.detail;
    const tiny = { ...portrait, collapsed: [] };
    await phone.evaluate((text) => {
      localStorage.clear();
      localStorage.setItem("orvek.layout", text);
      localStorage.setItem("orvek.layout.v1", "old");
    }, JSON.stringify(tiny));
    await phone.reload();
    await until("the old layout moved to the phone's key", async () => (await savedKeys(phone)).join() === "orvek.layout.phone");
    assert.equal(await phone.evaluate(() => localStorage.getItem("orvek.layout.v1")), null);
    await phone.context().close();
  });
});

describe("collapsing, the panel menu and the display switches", () => {
  test("the active tab collapses its group to 35 px and back; another tab of it only activates", async () => {
    const page = await newPage({ width: 390, height: 844, touch: false });
    await open(page);
    const logs = async () => groupOf(await groups(page), "生フレーム（下り）");
    const before = (await logs()).h;
    await page.locator(".dv-tab", { hasText: "生フレーム（下り）" }).click();
    await until("collapsed", async () => (await logs()).h === 35);
    await page.locator(".dv-tab", { hasText: "復号情報（上り）" }).click();
    // The click is handled when the page gets to it: on a busy machine after the first read below.
    await until("the other tab shown", async () => (await logs()).shown === "復号情報（上り）");
    assert.equal((await logs()).h, 35);
    await page.locator(".dv-tab", { hasText: "復号情報（上り）" }).click();
    await until("restored", async () => (await logs()).h === before);
    // Enter on the focused active tab does the same.
    await page.locator(".dv-tab", { hasText: "復号情報（上り）" }).focus();
    await page.keyboard.press("Enter");
    await until("collapsed by Enter", async () => (await logs()).h === 35);
    const saved = JSON.parse(await page.evaluate(() => localStorage.getItem("orvek.layout")));
    assert.equal(saved.collapsed.length, 1);
    await page.reload();
    await until("collapsed after a reload", async () => (await logs())?.h === 35);
    await page.locator(".dv-tab", { hasText: "復号情報（上り）" }).focus();
    await page.keyboard.press(" ");
    // the height before the reload is forgotten; the dock gives the group at least its 100 px minimum
    await until("restored by Space", async () => (await logs()).h >= 100);
    await page.context().close();
  });

  test("on a touch phone a tap folds a stacked group to its whole 40 px tab bar, whose tabs take taps and open it again", async () => {
    const page = await newPage({ width: 390, height: 844, touch: true });
    await open(page);
    const logs = async () => groupOf(await groups(page), "生フレーム（下り）");
    const before = (await logs()).h;
    await page.locator(".dv-tab", { hasText: "生フレーム（下り）" }).tap();
    await until("folded to the tab bar", async () => (await logs()).h === 40);
    // Every point of the tabs in view takes the tap itself: no sash grip reaches over the folded bar.
    const covered = await page.evaluate((title) => {
      const group = [...document.querySelectorAll(".dv-groupview")].find((g) => g.textContent.includes(title));
      const misses = [];
      // the part of each tab that the scrolling strip shows
      const strip = group.querySelector(".dv-tabs-container").getBoundingClientRect();
      for (const tab of group.querySelectorAll(".dv-tab")) {
        const r = tab.getBoundingClientRect();
        for (let x = Math.max(r.left, strip.left) + 2; x < Math.min(r.right, strip.right) - 2; x += 6)
          for (let y = r.top + 1; y < r.bottom - 1; y += 2) if (!tab.contains(document.elementFromPoint(x, y))) misses.push(`${tab.textContent} ${Math.round(x)},${Math.round(y)}`);
      }
      return misses;
    }, "生フレーム（下り）");
    assert.deepEqual(covered, []);
    await page.locator(".dv-tab", { hasText: "生フレーム（上り）" }).tap();
    await until("the other tab shown", async () => (await logs()).shown === "生フレーム（上り）");
    assert.equal((await logs()).h, 40);
    await page.locator(".dv-tab", { hasText: "生フレーム（上り）" }).tap();
    await until("opened again", async () => (await logs()).h === before);
    await page.context().close();
  });

  test("the panel menu closes and reopens panels and puts the first layout back", async () => {
    const page = await newPage({ width: 1280, height: 800 });
    await open(page);
    await page.getByRole("button", { name: "欄 ▾" }).click();
    const item = (name) => page.getByRole("menuitemcheckbox", { name });
    assert.equal(await item("✓ detail").count(), 0);
    assert.equal(await item("detail").getAttribute("aria-checked"), "true");
    await item("detail").click();
    await until("detail closed", async () => !groupOf(await groups(page), "detail"));
    await page.getByRole("button", { name: "欄 ▾" }).click();
    assert.equal(await item("detail").getAttribute("aria-checked"), "false");
    await item("detail").click();
    await until("detail back", async () => groupOf(await groups(page), "detail")?.shown === "detail");
    await page.getByRole("button", { name: "欄 ▾" }).click();
    await item("コンスタレーション").click();
    await page.getByRole("button", { name: "欄 ▾" }).click();
    await page.getByRole("menuitem", { name: "初期の配置に戻す" }).click();
    await until("the first layout", async () => groupOf(await groups(page), "チャンネル一覧")?.tabs.length === 2);
    assert.equal(await page.getByRole("menu").count(), 0);
    await page.context().close();
  });

  test("the panel menu by keyboard: its first entry takes the focus, arrows move it, and 欄 gets it back on close", async () => {
    const page = await newPage({ width: 1280, height: 800 });
    await open(page);
    const focused = () => page.evaluate(() => (document.activeElement === document.body ? "<body>" : document.activeElement?.textContent ?? ""));
    const menuButton = page.getByRole("button", { name: "欄 ▾" });
    await menuButton.focus();
    await page.keyboard.press("Enter");
    await until("the first entry focused", async () => (await page.getByRole("menu").count()) === 1 && (await focused()) === (await page.getByRole("menu").getByRole("menuitemcheckbox").first().textContent()));
    await page.keyboard.press("End");
    assert.equal(await focused(), "初期の配置に戻す");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), await page.getByRole("menu").getByRole("menuitemcheckbox").first().textContent());
    await page.keyboard.press("Escape");
    await until("the menu closed", async () => (await page.getByRole("menu").count()) === 0);
    assert.equal(await focused(), "欄 ▾");
    // An entry chosen by keyboard closes the detail panel, and the focus stays on 欄 rather than the page.
    await page.keyboard.press("Enter");
    await until("the menu open", async () => (await page.getByRole("menu").count()) === 1);
    const detail = page.getByRole("menuitemcheckbox", { name: "detail" });
    for (let i = 0; i < 20 && (await focused()) !== (await detail.textContent()); i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await until("detail closed", async () => !groupOf(await groups(page), "detail"));
    assert.equal(await focused(), "欄 ▾");
    await page.context().close();
  });

  test("frames off and on, split to merged; the choice stays off after a marker click and a reload", async () => {
    const page = await newPage({ width: 1280, height: 800 });
    await open(page);
    const titles = async () => (await groups(page)).map((g) => g.tabs.join("+"));
    const frames = page.getByRole("checkbox", { name: "生フレームの列" });
    await frames.uncheck();
    await until("no frame panels", async () => !(await titles()).some((t) => t.includes("生フレーム")));
    await until("saved off", async () => (await rpc(server.url, "load_config_cmd")).body.display.show_frames === false);

    // A click on a waterfall marker saves the receiver; the display setting must not come back with it.
    const marker = page.getByRole("region", { name: "ウォーターフォール 試験受信機" }).getByRole("button", { name: /^試験 上り データ .*監視中/ });
    await marker.click();
    await until("u1 unmonitored", async () => !(await rpc(server.url, "load_config_cmd")).body.radios[0].monitored.includes("u1"));
    await page.reload();
    await page.locator(".dv-tab", { hasText: "detail" }).waitFor();
    assert.equal(await frames.isChecked(), false);
    assert.equal((await rpc(server.url, "load_config_cmd")).body.display.show_frames, false);

    await frames.check();
    await until("frame panels back, left of the decoded ones", async () => {
      const gs = await groups(page);
      const f = groupOf(gs, "生フレーム（下り）");
      const e = groupOf(gs, "復号情報（下り）");
      // While the dock rebuilds, a group may be missing for a moment.
      return f && e && groupOf(gs, "生フレーム（上り）") && f.x < e.x && f.y === e.y;
    });
    await page.getByRole("combobox", { name: "ログの列:" }).selectOption("merged");
    await until("merged panels", async () => {
      const ts = await titles();
      return ts.includes("生フレーム") && ts.includes("復号情報") && !ts.some((t) => t.includes("（"));
    });
    const gs = await groups(page);
    assert.ok(groupOf(gs, "生フレーム").x < groupOf(gs, "復号情報").x);
    await page.getByRole("combobox", { name: "ログの列:" }).selectOption("split");
    await until("split saved", async () => (await rpc(server.url, "load_config_cmd")).body.display.frame_columns === "split");
    await page.context().close();
  });

  test("names and roles on the main screen", async () => {
    const page = await newPage({ width: 1280, height: 800 });
    await open(page);
    await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
    const rules = [
      "aria-allowed-attr", "aria-allowed-role", "aria-command-name", "aria-input-field-name", "aria-prohibited-attr",
      "aria-required-attr", "aria-required-children", "aria-required-parent", "aria-roles", "aria-toggle-field-name",
      "aria-tooltip-name", "aria-valid-attr", "aria-valid-attr-value", "button-name", "input-button-name", "label", "select-name",
    ];
    await page.getByRole("button", { name: "欄 ▾" }).click();
    const result = await page.evaluate((values) => window.axe.run(document, { runOnly: { type: "rule", values } }), rules);
    assert.deepEqual(result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`), []);
    await page.context().close();
  });
});

describe("sizes that hold", () => {
  const sizes = (gs) => gs.map((g) => `${g.tabs[0]} ${g.w}x${g.h}`);
  const saved = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("orvek.layout")));
  const fromMenu = async (page, name) => {
    await page.getByRole("button", { name: "欄 ▾" }).click();
    await page.getByRole("menuitemcheckbox", { name }).click();
    await until(`${name} open`, async () => (await groups(page)).some((g) => g.tabs.includes(name)));
  };
  const squeeze = (page, height) =>
    page.getByTestId("dock").evaluate((el, h) => {
      el.style.maxHeight = h;
    }, height);

  test("opening 列車, 通話の履歴 and 統計 from the menu and leaving settings keeps every group's size", async () => {
    const page = await newPage({ width: 1600, height: 1000 });
    await open(page);
    const first = sizes(await groups(page));
    for (const name of ["列車", "通話の履歴", "統計"]) {
      await fromMenu(page, name);
      assert.deepEqual(sizes(await groups(page)), first, name);
    }
    await page.getByRole("button", { name: "⚙ 設定" }).click();
    await page.getByRole("button", { name: "キャンセル" }).click();
    await until("the dock back with 統計", async () => (await groups(page)).some((g) => g.tabs.includes("統計")));
    assert.deepEqual(sizes(await groups(page)), first, "after settings");
    await page.context().close();
  });

  test("a panel opened while the dock is squeezed below its minimum: the squashed sizes are never saved and come back", async () => {
    const page = await newPage({ width: 1600, height: 1000 });
    await open(page);
    const first = sizes(await groups(page));
    const before = await saved(page);
    await squeeze(page, "250px");
    await until("the dock squeezed", async () => (await groups(page)).every((g) => g.h <= 100));
    await fromMenu(page, "列車");
    assert.deepEqual((await saved(page)).dock.grid, before.dock.grid);
    await squeeze(page, "");
    await until("every size back", async () => JSON.stringify(sizes(await groups(page))) === JSON.stringify(first));
    // The saved copy has the new tab and the first sizes.
    await until("saved with 列車", async () => JSON.stringify(await saved(page)).includes('"trains"'));
    assert.deepEqual((await saved(page)).dock.grid.root.data.map((n) => n.size), before.dock.grid.root.data.map((n) => n.size));
    await page.context().close();
  });

  test("a saved layout with the log row below its minimum is refused and the first layout built", async () => {
    const page = await newPage({ width: 1600, height: 1000 });
    await open(page);
    const first = sizes(await groups(page));
    const layout = await saved(page);
    const rows = layout.dock.grid.root.data;
    rows[2].size += rows[1].size - 60;
    rows[1].size = 60;
    await page.evaluate((l) => localStorage.setItem("orvek.layout", JSON.stringify(l)), layout);
    await page.reload();
    await page.locator(".dv-tab", { hasText: "detail" }).waitFor();
    await until("the first layout", async () => JSON.stringify(sizes(await groups(page))) === JSON.stringify(first));
    await until("saved over", async () => (await saved(page)).dock.grid.root.data[1].size > 100);
    await page.context().close();
  });
});

describe("touch on tab strips", () => {
  async function touchPage() {
    const page = await newPage({ width: 390, height: 844, touch: true });
    await open(page);
    const cdp = await page.context().newCDPSession(page);
    // Each event carries its own time, a frame after the last, so a swipe has the same speed on a busy machine.
    let at = Date.now() / 1000;
    const touch = (type, x, y) => {
      at += 0.016;
      return cdp.send("Input.dispatchTouchEvent", { type, touchPoints: type === "touchEnd" ? [] : [{ x, y }], timestamp: at });
    };
    return { page, touch };
  }
  const centre = async (locator) => {
    const b = await locator.boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };

  test("a long press arms a tab with its outline and one vibration, and a drag then moves the panel", async () => {
    const { page, touch } = await touchPage();
    const tab = page.locator(".dv-tab", { hasText: "受信" });
    const at = await centre(tab);
    await touch("touchStart", at.x, at.y);
    await until("armed", async () => tab.evaluate((el) => el.classList.contains("orvek-drag-armed")));
    assert.equal(await tab.evaluate((el) => getComputedStyle(el).boxShadow.includes("inset")), true);
    assert.deepEqual(await page.evaluate(() => window.__vibrations), [30]);
    const target = await page.locator(".dv-groupview").last().boundingBox();
    for (let i = 1; i <= 10; i++) await touch("touchMove", at.x, at.y + ((target.y + target.height / 2 - at.y) * i) / 10);
    await touch("touchEnd");
    // dropped on the detail's left edge: the radios stand beside the detail, below the log group
    await until("the radios panel moved down beside the detail", async () => {
      const gs = await groups(page);
      return groupOf(gs, "受信").y === groupOf(gs, "detail").y && groupOf(gs, "受信").x < groupOf(gs, "detail").x;
    });
    assert.equal(await tab.evaluate((el) => el.classList.contains("orvek-drag-armed")), false);
    await page.context().close();
  });

  test("a quick swipe over the strip scrolls it and glides on after release", async () => {
    const { page, touch } = await touchPage();
    const strip = page.locator(".dv-groupview", { has: page.locator(".dv-tab", { hasText: "生フレーム（上り）" }) }).locator(".dv-tabs-container");
    assert.ok(await strip.evaluate((el) => el.scrollWidth > el.clientWidth), "the strip overflows");
    const b = await strip.boundingBox();
    const y = b.y + b.height / 2;
    await touch("touchStart", b.x + b.width - 20, y);
    for (let i = 1; i <= 6; i++) await touch("touchMove", b.x + b.width - 20 - i * 25, y);
    const moved = await strip.evaluate((el) => el.scrollLeft);
    assert.ok(moved > 100, `scrolled ${moved}`);
    // The strip's own scrolls from the release on, kept by the page: the glide is seen even where the dock lays
    // out again later (a late font, the pointer's media query) and moves the strip back.
    await strip.evaluate((el) => {
      const seen = (window.__glide = { atRelease: null, furthest: null, max: el.scrollWidth - el.clientWidth });
      document.addEventListener("pointerup", () => (seen.atRelease = el.scrollLeft), { capture: true, once: true });
      el.addEventListener("scroll", () => {
        if (seen.atRelease !== null) seen.furthest = Math.max(seen.furthest ?? -Infinity, el.scrollLeft);
      });
    });
    await touch("touchEnd");
    await until("gliding on after release", async () => {
      const g = await page.evaluate(() => window.__glide);
      if (g.atRelease !== null && g.furthest > g.atRelease + 5) return true;
      throw new Error(`the strip's scrolls since the release: ${JSON.stringify(g)}`);
    });
    assert.equal(await page.locator(".orvek-drag-armed").count(), 0);
    assert.equal((await groups(page)).length, 3);
    await page.context().close();
  });
});
