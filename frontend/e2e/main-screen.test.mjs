// The main screen on the real program at the two common window sizes: the "欄 ▾" menu shows every entry, a click
// on an active tab leaves the dock as it is, the reception panel shows the waterfall (in view) and no raw state
// words, the dock stays where it is while calls come and go, and a click on a live list takes the row that was
// pressed even when records pushed it down before the button came up.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { injectSocket, launchBrowser, pageAddress, PASSWORD, rpc, scratchHome, startConsole, stopProcess, until, USER } from "./harness.mjs";
import { showPanel } from "./trainsPage.mjs";

const SIZES = [
  [1920, 1080],
  [1280, 720],
];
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

async function newPage(width, height, { socket = false } = {}) {
  const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD }, locale: "ja-JP", viewport: { width, height } });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  if (socket) await injectSocket(page);
  await page.goto(front.url + "/");
  await page.locator(".dv-tab", { hasText: "detail" }).first().waitFor();
  return page;
}

// Every group of the dock with its box, rounded.
const groupBoxes = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".dv-groupview")].map((g) => {
      const r = g.getBoundingClientRect();
      return [g.querySelector(".dv-tab")?.textContent, Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)].join(" ");
    }),
  );

const settled = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300)))));

describe("the panel menu and the active tab", () => {
  for (const [width, height] of SIZES)
    test(`at ${width}×${height} every menu entry shows without scrolling, and a click on an active tab changes no panel's size`, async () => {
      const page = await newPage(width, height);
      await page.getByRole("button", { name: "欄 ▾" }).click();
      const menu = page.getByRole("menu", { name: "欄" });
      await menu.waitFor();
      const seen = await menu.evaluate((m) => {
        const box = m.getBoundingClientRect();
        const items = [...m.querySelectorAll('[role="menuitemcheckbox"], [role="menuitem"]')];
        const inside = (r) => r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 && r.bottom <= innerHeight;
        // Nothing of the dock (its sashes) over an entry.
        const covered = items.filter((i) => {
          const r = i.getBoundingClientRect();
          return !i.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        });
        return {
          items: items.length,
          shown: items.filter((i) => inside(i.getBoundingClientRect())).length,
          covered: covered.map((i) => i.textContent),
          scrolls: m.scrollHeight > m.clientHeight,
        };
      });
      assert.deepEqual(seen, { items: 16, shown: 16, covered: [], scrolls: false });
      await page.keyboard.press("Escape");
      await until("the menu closed", async () => (await menu.count()) === 0);

      // The tabs of the log row, of the top row and of its neighbour, each the shown tab of its group.
      await settled(page);
      const before = await groupBoxes(page);
      for (const title of ["復号情報（下り）", "受信", "チャンネル一覧", "復号情報（下り）"]) {
        const tab = page.locator(".dv-tab", { hasText: title }).first();
        assert.match(await tab.getAttribute("class"), /\bdv-active-tab\b/, `${title} is the shown tab of its group`);
        await tab.click();
        await settled(page);
        assert.deepEqual(await groupBoxes(page), before, `after a click on ${title}`);
      }
      await page.context().close();
    });

  test("in a window too short for the menu it scrolls, with a scrollbar that shows", async () => {
    // Chromium as a user has it: the test driver hides scrollbars by default.
    const { browser: own } = await launchBrowser({ scrollbars: true });
    const context = await own.newContext({ httpCredentials: { username: USER, password: PASSWORD }, locale: "ja-JP", viewport: { width: 1280, height: 320 } });
    const page = await context.newPage();
    await page.goto(front.url + "/");
    await page.locator(".dv-tab", { hasText: "detail" }).first().waitFor();
    await page.getByRole("button", { name: "欄 ▾" }).click();
    const menu = page.getByRole("menu", { name: "欄" });
    const seen = await menu.evaluate((m) => ({
      scrolls: m.scrollHeight > m.clientHeight,
      bar: m.offsetWidth - m.clientWidth - 2, // less its two 1 px borders
      bottom: m.getBoundingClientRect().bottom,
    }));
    assert.ok(seen.scrolls, JSON.stringify(seen));
    assert.ok(seen.bar > 0, `a scrollbar drawn: ${JSON.stringify(seen)}`);
    assert.ok(seen.bottom <= 320 - 8, JSON.stringify(seen));
    await menu.getByRole("menuitem", { name: "初期の配置に戻す" }).scrollIntoViewIfNeeded();
    assert.ok(await menu.getByRole("menuitem", { name: "初期の配置に戻す" }).isVisible());
    await own.close();
  });
});

describe("while receiving", () => {
  let pages = [];
  before(async () => {
    pages = await Promise.all(SIZES.map(([w, h]) => newPage(w, h)));
    const start = pages[1].getByRole("button", { name: "▶ 開始" });
    await until("start enabled", () => start.isEnabled());
    await start.click();
    for (const page of pages) await page.getByRole("toolbar").getByText("受信中").waitFor({ timeout: 30_000 });
  });
  after(async () => {
    await rpc(server.url, "stop_all");
    for (const page of pages) await page.context().close();
  });

  test("the reception panel shows the waterfall in view and its receiver without raw state words", async () => {
    for (const [i, [width, height]] of SIZES.entries()) {
      const page = pages[i];
      await until("the receiver's figures", async () => /(復号率|同期率)/.test(await page.getByTestId("figures-r1").textContent()), 30_000);
      const seen = await page.evaluate(() => {
        const panel = document.querySelector('section[aria-label="受信"]').closest(".dv-content-container");
        const p = panel.getBoundingClientRect();
        const c = document.querySelector('[data-testid="wf-canvas-r1"]').getBoundingClientRect();
        return { text: panel.innerText, panel: [p.top, p.bottom, p.left, p.right], image: [c.top, c.bottom, c.left, c.right] };
      });
      assert.doesNotMatch(seen.text, /\b(running|idle|error|opening|reconnecting)\b/, `${width}×${height}`);
      // The whole image within the panel's shown area, without scrolling.
      const [pt, pb, pl, pr] = seen.panel;
      const [it, ib, il, ir] = seen.image;
      assert.ok(it >= pt && ib <= pb && il >= pl && ir <= pr && ib - it >= 80, `${width}×${height}: ${JSON.stringify(seen.panel)} ${JSON.stringify(seen.image)}`);
    }
  });

  test("the dock's top stays put for a minute of calls that start and end", async () => {
    // Sound unlocked on each page by a touch of its controls, as a listener does.
    for (const page of pages) {
      const mute = page.getByRole("toolbar").getByTitle(/^ミュート/);
      await mute.click();
      await mute.click();
    }
    await Promise.all(
      pages.map((page) =>
        page.evaluate(() => {
          const w = window;
          w.__tops = new Set();
          w.__chips = new Set();
          const look = () => {
            w.__tops.add(document.querySelector('[data-testid="dock"]').getBoundingClientRect().top);
            w.__chips.add(document.querySelector('[role="toolbar"] button[title$="（クリックでミュートを切り替え）"]') !== null);
            w.__looking = requestAnimationFrame(look);
          };
          look();
        }),
      ),
    );
    // The recording's voice channel speaks while it plays: pausing ends the call, resuming starts another.
    const radio = pages[0].getByTestId("radio-r1");
    const t0 = Date.now();
    while (Date.now() - t0 < 60_000) {
      await pages[0].waitForTimeout(7_000);
      const again = radio.getByRole("button", { name: "先頭から再生" });
      const pause = radio.getByRole("button", { name: "一時停止" });
      const resume = radio.getByRole("button", { name: "再生", exact: true });
      for (const b of [again, pause, resume])
        if ((await b.count()) > 0) {
          await b.click({ timeout: 2000 }).catch(() => {});
          break;
        }
    }
    for (const [i, page] of pages.entries()) {
      const seen = await page.evaluate(() => {
        cancelAnimationFrame(window.__looking);
        return { tops: [...window.__tops], chips: [...window.__chips].sort() };
      });
      assert.deepEqual(seen.chips, [false, true], `${SIZES[i].join("×")}: calls came and went`);
      assert.equal(seen.tops.length, 1, `${SIZES[i].join("×")}: the dock's top moved: ${seen.tops.join(", ")}`);
    }
  });
});

describe("a click on a live list", () => {
  // A local time in the page's form, `ms` after now.
  const stamp = (ms) => {
    const d = new Date(Date.now() + ms);
    const p = (n, w = 2) => String(n).padStart(w, "0");
    const off = -d.getTimezoneOffset();
    const sign = off >= 0 ? "+" : "-";
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.${p(d.getMilliseconds(), 3)}${sign}${p(Math.floor(Math.abs(off) / 60))}:${p(Math.abs(off) % 60)}`;
  };
  let n = 0;
  const record = (kind, detail) => {
    n++;
    return { type: "data", channel_id: "d1", rec: { ts: stamp(n), radio: "r1", ch: "d1", dir: "down", kind, summary: `${kind} ${n}`, detail } };
  };
  const feed = (page, events) => page.evaluate((list) => list.forEach((e) => window.__socket.onmessage({ data: JSON.stringify(e) })), events);

  // Presses the row, lets the stream push records in until another row stands under the pointer, releases.
  async function pressDuringStream(page, rows, pick, more) {
    const row = rows.nth(pick);
    const pressed = await row.textContent();
    const box = await row.boundingBox();
    const x = box.x + box.width / 3, y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await feed(page, more());
    const under = () => page.evaluate(([px, py]) => document.elementFromPoint(px, py)?.closest('[role="listitem"], li')?.textContent, [x, y]);
    await until("another row under the pointer", async () => (await under()) !== pressed);
    await page.mouse.up();
    return pressed;
  }

  for (const [width, height] of SIZES)
    test(`at ${width}×${height}: decoded information, trains and notices take the row pressed`, async () => {
      const page = await newPage(width, height, { socket: true });
      const list = page.getByRole("region", { name: "復号情報 ↓", exact: true });
      await feed(page, Array.from({ length: 20 }, () => record("call", { train_no: "9001M" })));
      await until("rows listed", async () => (await list.getByRole("listitem").count()) >= 10);
      const pressed = await pressDuringStream(page, list.getByRole("listitem"), 3, () => Array.from({ length: 3 }, () => record("call", { train_no: "9001M" })));
      await until("a row selected", async () => (await list.locator('[aria-selected="true"]').count()) === 1);
      assert.equal(await list.locator('[aria-selected="true"]').textContent(), pressed);

      // Trains: a train heard anew goes to the top.
      await feed(page, ["9101M", "9102M", "9103M", "9104M", "9105M"].map((t) => record("registration", { train_no: t })));
      await showPanel(page, "列車");
      const trains = page.getByRole("list", { name: "列車の一覧" }).getByRole("listitem");
      await until("trains listed", async () => (await trains.count()) >= 6);
      const train = await pressDuringStream(page, trains, 2, () => [record("registration", { train_no: "9106M" })]);
      await until("a train chosen", async () => (await page.getByRole("list", { name: "列車の一覧" }).locator('[aria-selected="true"]').count()) === 1);
      assert.equal(await page.getByRole("list", { name: "列車の一覧" }).locator('[aria-selected="true"]').textContent(), train);

      // Notices: a new notice stands on top.
      const notice = (id) => record("notice", { message_id: id, title: `通告 ${id}`, reception: "verified", body_text: `本文 ${id}` });
      await feed(page, ["n1", "n2", "n3", "n4"].map(notice));
      await showPanel(page, "通告");
      const notices = page.getByRole("region", { name: "通告" }).getByRole("button");
      await until("notices listed", async () => (await notices.count()) >= 4);
      const opened = await pressDuringStream(page, page.getByRole("region", { name: "通告" }).locator("li"), 1, () => [notice("n5")]);
      await until("a notice opened", async () => (await page.getByRole("region", { name: "通告" }).locator('[aria-expanded="true"]').count()) === 1);
      const open = page.getByRole("region", { name: "通告" }).locator('[aria-expanded="true"]');
      assert.ok(opened.startsWith(await open.textContent()), `${opened} / ${await open.textContent()}`);
      await page.context().close();
    });
});
