// The main screen on a 1280 × 720 laptop and a 390 × 844 phone (touch, the toolbar opened), beside 1920 × 1080, on
// the real program playing the sample plan, with scrollbars drawn as a listener's browser draws them: the channel
// table in one line a row with its four channels and every column in view, its columns still when figures and
// counts arrive; the heard channels' chips, two at once, each with its group and arrow in view and the toolbar's
// height unchanged by calls; the waterfall with its axis inside its panel. By keyboard and on a phone: the focus
// kept in the live lists while rows arrive, a Tab walk that never falls to the page, the dock tabs' visible focus,
// panels opened from 欄 with their tabs in view, the phone's list of hidden tabs and its preset editor.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { channelCounts, launchBrowser, pageAddress, PASSWORD, root, rpc, scratchHome, startConsole, stopProcess, until, USER } from "./harness.mjs";
import { readPng, region } from "./png.mjs";

const SIZES = {
  "1280×720": { viewport: { width: 1280, height: 720 } },
  "1920×1080": { viewport: { width: 1920, height: 1080 } },
  "390×844 touch": { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true },
};

const shots = path.join(process.env.ORVEK_BUILD_DIR ?? path.join(root, "build", "release"), "screenshots");

let browser;
before(async () => {
  mkdirSync(shots, { recursive: true });
  ({ browser } = await launchBrowser({ scrollbars: true }));
});
after(async () => {
  await browser?.close();
});

// The receiver as scripts/run sets it up: the sample plan's four channels monitored.
const RADIO = { label: "サンプル受信機", monitored: ["d1", "v1", "u1", "c1"] };

// A page at one of the sizes, its toolbar opened on the phone by a tap as a user opens it.
async function openPage(front, size) {
  const context = await browser.newContext({ httpCredentials: { username: USER, password: PASSWORD }, locale: "ja-JP", ...SIZES[size] });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(front.url + "/");
  await page.locator(".dv-tab", { hasText: "detail" }).first().waitFor();
  if (SIZES[size].hasTouch) {
    await page.getByRole("button", { name: "ツールバーを広げる" }).tap();
    await page.getByRole("button", { name: "ツールバーを畳む" }).waitFor();
  }
  return page;
}

// Starts the receiver from the first page unless it runs already, and waits until every page says so.
async function startReceiving(pages) {
  const start = pages[0].getByRole("button", { name: "▶ 開始" });
  await until("start or stop enabled", async () => (await pages[0].getByRole("button", { name: /^(▶ 開始|■ 停止)$/ }).isEnabled()));
  if ((await start.count()) > 0) await start.click();
  for (const page of pages) await page.getByRole("toolbar").getByText("受信中").waitFor({ timeout: 30_000 });
}

// Functions for page.evaluate: the box of an element's scrolling ancestor that shows its content (less its
// scrollbars), within the window, and whether a box lies inside another.
const IN_PAGE = `
  window.__shown = (el) => {
    let s = el.parentElement;
    while (s && !/(auto|scroll|hidden)/.test(getComputedStyle(s).overflowY + getComputedStyle(s).overflowX)) s = s.parentElement;
    const r = s.getBoundingClientRect();
    const left = r.left + s.clientLeft, top = r.top + s.clientTop;
    return { scroller: s, box: { left: Math.max(0, left), top: Math.max(0, top), right: Math.min(innerWidth, left + s.clientWidth), bottom: Math.min(innerHeight, top + s.clientHeight) } };
  };
  window.__inside = (r, b) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
`;

// For the suite it is called in: the program on a scratch HOME made with `options`, and a page at each size.
function withProgram(options, sizes) {
  const program = { pages: {}, server: null, front: null };
  let scratch, front;
  before(async () => {
    scratch = scratchHome(options);
    program.server = await startConsole(scratch);
    front = program.front = await pageAddress(program.server);
    for (const size of sizes) program.pages[size] = await openPage(front, size);
    for (const page of Object.values(program.pages)) await page.evaluate(IN_PAGE);
  });
  after(async () => {
    if (program.server) await rpc(program.server.url, "stop_all");
    for (const page of Object.values(program.pages)) await page.context().close();
    await front?.close();
    if (program.server) await stopProcess(program.server.proc);
    scratch?.cleanup();
  });
  return program;
}

describe("the sample plan as scripts/run sets it up", () => {
  const { pages } = withProgram({ seconds: 60, radio: RADIO }, Object.keys(SIZES));

  // How the channel table lies in its panel.
  const tableLayout = (page) =>
    page.evaluate(() => {
      const table = document.querySelector('table[aria-label="チャンネル一覧"]');
      const { scroller, box } = window.__shown(table);
      const line = parseFloat(getComputedStyle(table).lineHeight);
      const rows = [...table.rows].map((r) => {
        const b = r.getBoundingClientRect();
        return {
          row: r.dataset.testid ?? "header",
          lines: Math.round(b.height / line),
          shown: window.__inside(b, box) && [...r.cells].every((c) => window.__inside(c.getBoundingClientRect(), box)),
        };
      });
      // Every text that may be cut: whole in its title, and cut with an ellipsis.
      const texts = [...table.querySelectorAll("td span[title]")].map((s) => ({
        whole: s.title === s.textContent,
        cut: s.scrollWidth > s.clientWidth,
        ellipsis: getComputedStyle(s).textOverflow === "ellipsis",
      }));
      return {
        rows,
        texts,
        sideways: scroller.scrollWidth > scroller.clientWidth,
        heads: [...table.rows[0].cells].map((c) => c.textContent),
        columns: [...table.rows[0].cells].map((c) => {
          const b = c.getBoundingClientRect();
          return `${Math.round(b.left)}+${Math.round(b.width)}`;
        }),
      };
    });

  const withFigures = async (page) => {
    const cells = async (id) => page.getByTestId(`channel-${id}`).locator("td").allTextContents();
    const ready = async () => {
      for (const id of RADIO.monitored) if (!/dB/.test((await cells(id))[8])) return false;
      return /%/.test((await cells("d1"))[6]) && (await channelCounts(page, "d1")).frames >= 100 && (await channelCounts(page, "d1")).events >= 10;
    };
    await until("figures and counts of three digits", ready, 60_000);
  };

  test("the channel table at 1280×720 and 1920×1080: one line a row, four channels and every column in view, columns that stay put", async () => {
    const sizes = ["1280×720", "1920×1080"];
    const before = {};
    for (const size of sizes) {
      await pages[size].getByTestId("channel-c1").waitFor();
      before[size] = await tableLayout(pages[size]);
    }
    await startReceiving(Object.values(pages));
    for (const size of sizes) {
      const page = pages[size];
      await withFigures(page);
      const seen = await tableLayout(page);
      const what = `${size}: ${JSON.stringify(seen)}`;
      assert.deepEqual(seen.heads, ["", "ch", "向き", "周波数 [MHz]", "無線機", "活動", "復号率", "同期率", "信号", "枠", "復号"], what);
      assert.deepEqual(
        seen.rows.map((r) => [r.row, r.lines, r.shown]),
        ["header", "channel-d1", "channel-v1", "channel-u1", "channel-c1"].map((r) => [r, 1, true]),
        what,
      );
      assert.equal(seen.sideways, false, what);
      assert.ok(
        seen.texts.every((t) => t.whole && (!t.cut || t.ellipsis)),
        what,
      );
      // Nothing moved from the zeros and dashes before receiving to figures and counts of three digits.
      assert.deepEqual(seen.columns, before[size].columns, `${size}: before ${before[size].columns} after ${seen.columns}`);
      if (size === "1920×1080") assert.ok(seen.texts.every((t) => !t.cut), `${size}: room for every text: ${what}`);
    }
  });

  test("the waterfall with its axis inside its panel at every size", async () => {
    await startReceiving(Object.values(pages));
    for (const [size, page] of Object.entries(pages)) {
      await until(`${size}: the waterfall's rows`, async () => Number(await page.getByTestId("wf-canvas-r1").getAttribute("data-rows")) > 0);
      const seen = await page.evaluate(() => {
        const view = document.querySelector('section[aria-label="ウォーターフォール サンプル受信機"]');
        const { box } = window.__shown(view);
        const canvas = document.querySelector('[data-testid="wf-canvas-r1"]').getBoundingClientRect();
        const labels = [...document.querySelector('[data-testid="wf-ticks-r1"]').children].map((t) => [t.textContent, t.getBoundingClientRect()]);
        return {
          panel: box,
          view: view.getBoundingClientRect(),
          image: canvas.height,
          ticks: labels.length,
          outside: labels.filter(([, r]) => !window.__inside(r, box)).map(([text, r]) => `${text} ${JSON.stringify(r)}`),
          inside: window.__inside(view.getBoundingClientRect(), box) && window.__inside(canvas, box),
        };
      });
      const what = `${size}: ${JSON.stringify(seen)}`;
      assert.ok(seen.ticks >= 2, what);
      assert.deepEqual(seen.outside, [], what);
      assert.ok(seen.inside, what);
      assert.ok(seen.image >= 32, what);
    }
  });
});

// The sample plan with a second voice channel beside 音声: a recording in which two channels speak at once.
function twoVoices() {
  const plan =
    readFileSync(path.join(root, "tools/txgen/plans/sample-plan.toml"), "utf8") +
    '\n[[channel]]\nid = "v2"\nfreq_hz = 157925000\ndirection = "down"\nslots = [{ kind = "voice" }, { kind = "voice" }, { kind = "idle" }, { kind = "voice" }]\n';
  const preset =
    readFileSync(path.join(root, "data/presets/sample-plan.toml"), "utf8").replace(/^label = .*$/m, 'label = "サンプルプランと指令"') +
    '\n[[channels]]\nid = "v2"\nname = "試験 下り 指令"\nfreq_hz = 157925000\ndirection = "down"\nkind = "voice"\ngroup = "指令"\n';
  return { plan, presets: { "sample-two-voices": preset } };
}

describe("two channels heard at once", () => {
  const CHIPS = [
    ["サンプル受信機 音声↓", "試験 下り 音声（クリックでミュートを切り替え）", "音声↓"],
    ["サンプル受信機 指令↓", "試験 下り 指令（クリックでミュートを切り替え）", "指令↓"],
  ];
  const program = withProgram(
    { seconds: 40, ...twoVoices(), radio: { ...RADIO, preset: "sample-two-voices", monitored: [...RADIO.monitored, "v2"] } },
    ["1280×720", "390×844 touch", "1920×1080"],
  );
  const { pages } = program;

  // Each chip as it shows: its text, title and accessible name, whether its group and arrow lie whole in view
  // (inside the chip, the chips' row and the window), and how its receiver's label is cut.
  const chipLayout = (page) =>
    page.evaluate((groups) => {
      const chips = [...document.querySelectorAll('[role="toolbar"] button[title$="（クリックでミュートを切り替え）"]')];
      return chips.map((chip, i) => {
        const { box } = window.__shown(chip);
        const walker = document.createTreeWalker(chip, NodeFilter.SHOW_TEXT);
        let text, label;
        while (walker.nextNode()) {
          if (walker.currentNode.textContent.trim() === groups[i]) text = walker.currentNode;
          else if (walker.currentNode.textContent === "サンプル受信機") label = walker.currentNode.parentElement;
        }
        const range = document.createRange();
        if (text) range.selectNodeContents(text);
        const group = text ? range.getBoundingClientRect() : null;
        return {
          text: chip.textContent,
          title: chip.title,
          name: chip.getAttribute("aria-label") ?? chip.textContent,
          groupShown: group !== null && group.width > 0 && window.__inside(group, chip.getBoundingClientRect()) && window.__inside(group, box),
          labelCut: label ? label.scrollWidth > label.clientWidth : null,
          labelEllipsis: label ? getComputedStyle(label).textOverflow === "ellipsis" && label.clientWidth > 0 : null,
        };
      });
    }, CHIPS.map(([, , g]) => g));

  test("at 1280×720 and on the phone each chip's group and arrow stay in view, the label cut with an ellipsis; the toolbar keeps its height", async () => {
    for (const page of Object.values(pages))
      await page.evaluate(() => {
        const w = window;
        w.__heights = new Set();
        w.__chips = new Set();
        const look = () => {
          w.__heights.add(document.querySelector('[role="toolbar"]').getBoundingClientRect().height);
          w.__chips.add(document.querySelectorAll('[role="toolbar"] button[title$="（クリックでミュートを切り替え）"]').length);
          w.__looking = requestAnimationFrame(look);
        };
        look();
      });
    await startReceiving(Object.values(pages));
    for (const [size, page] of Object.entries(pages)) {
      await until(`${size}: two chips`, async () => (await chipLayout(page)).length === 2, 30_000);
      const seen = await chipLayout(page);
      const what = `${size}: ${JSON.stringify(seen)}`;
      assert.deepEqual(
        seen.map((c) => [c.text, c.title, c.name, c.groupShown]),
        CHIPS.map(([text, title]) => [text, title, text, true]),
        what,
      );
      for (const [text] of CHIPS) assert.equal(await page.getByRole("button", { name: text, exact: true }).count(), 1, `${size}: ${text} by its name`);
      if (size === "1920×1080") assert.ok(seen.every((c) => !c.labelCut), `${size}: the labels whole: ${what}`);
      else assert.ok(seen.every((c) => c.labelCut && c.labelEllipsis), `${size}: the labels cut with an ellipsis: ${what}`);
    }
    // The calls end: the chips go, and the toolbar stays as it was throughout.
    await rpc(program.server.url, "stop_all");
    for (const [size, page] of Object.entries(pages)) {
      await page.getByRole("toolbar").getByText("音声なし").waitFor({ timeout: 10_000 });
      const seen = await page.evaluate(() => {
        cancelAnimationFrame(window.__looking);
        return { heights: [...window.__heights], chips: [...window.__chips].sort() };
      });
      assert.ok(seen.chips.includes(0) && seen.chips.includes(2), `${size}: ${JSON.stringify(seen)}`);
      assert.equal(seen.heights.length, 1, `${size}: the toolbar's height changed: ${seen.heights.join(", ")}`);
    }
  });
});

describe("by keyboard and on a phone, while the sample plan plays", () => {
  const program = withProgram({ seconds: 90, radio: RADIO }, ["1280×720", "1920×1080", "390×844 touch"]);
  const { pages } = program;
  const LISTS = [
    ["生フレーム", "↓"],
    ["生フレーム", "↑"],
    ["復号情報", "↓"],
    ["復号情報", "↑"],
  ];

  // Keeps a note in the page, every frame, of whether the focus has fallen to the page itself.
  const watchFocus = (page) =>
    page.evaluate(() => {
      const w = window;
      cancelAnimationFrame(w.__focusLook);
      w.__fell = [];
      const look = () => {
        if (document.activeElement === document.body || document.activeElement === null) w.__fell.push(performance.now());
        w.__focusLook = requestAnimationFrame(look);
      };
      look();
    });

  // Tabs from a live list's search field to its first row's delete mark and keeps the focus there while rows
  // arrive: at least 10 s, and until the row has been pushed past the rows the list builds around its view.
  async function holdOnDeleteMark(page, [title, arrow]) {
    const list = page.getByRole("region", { name: `${title} ${arrow}`, exact: true });
    const name = `${title}${arrow}`;
    await until(`${name}: rows`, async () => (await list.getByRole("button", { name: "この行を削除" }).count()) > 0, 30_000);
    await list.getByRole("searchbox", { name: "検索" }).focus();
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press("Tab");
      if (await page.evaluate(() => document.activeElement?.getAttribute("aria-label") === "この行を削除")) break;
    }
    await page.evaluate(() => {
      const w = window;
      const mark = document.activeElement;
      const row = mark.closest('[role="listitem"]');
      const scroller = row.closest('[data-testid="log-scroll"]');
      // Beyond the view and the 20 rows built past it, where the row would go unless it is kept.
      w.__held = { mark, row, past: scroller.clientHeight + 21 * row.getBoundingClientRect().height, since: performance.now() };
    });
    await watchFocus(page);
    const seen = await until(
      `${name}: 10 s on the mark and the row pushed out of the list's view`,
      () =>
        page.evaluate(() => {
          const { mark, row, past, since } = window.__held;
          const offset = Number(/translateY\(([\d.]+)px\)/.exec(row.style.transform)?.[1] ?? 0);
          return performance.now() - since >= 10_000 && offset > past ? { offset, past } : null;
        }),
      90_000,
    );
    const after = await page.evaluate(() => {
      cancelAnimationFrame(window.__focusLook);
      const { mark } = window.__held;
      return { fell: window.__fell.length, same: document.activeElement === mark, connected: mark.isConnected, label: document.activeElement?.getAttribute("aria-label") };
    });
    assert.deepEqual(after, { fell: 0, same: true, connected: true, label: "この行を削除" }, `${name}: ${JSON.stringify(seen)}`);
  }

  test("the focus stays on a delete mark in each live list while rows arrive, and goes to the list when its row is deleted", async () => {
    await startReceiving(Object.values(pages));
    // Two pages at once, each with two lists, to keep the run short.
    const halves = [
      [pages["1280×720"], LISTS.slice(0, 2)],
      [pages["1920×1080"], LISTS.slice(2)],
    ];
    await Promise.all(
      halves.map(async ([page, lists]) => {
        for (const l of lists) await holdOnDeleteMark(page, l);
      }),
    );
    // Enter on the held mark deletes its row; the focus goes to the list, not to the page.
    const page = pages["1920×1080"];
    await page.keyboard.press("Enter");
    const gone = await until("the row deleted", () =>
      page.evaluate(() => {
        if (window.__held.mark.isConnected) return null;
        const el = document.activeElement;
        return { focused: el?.dataset.testid, list: el?.closest("section")?.getAttribute("aria-label") ?? el?.closest("section")?.querySelector("h2")?.textContent };
      }),
    );
    assert.deepEqual(gone, { focused: "log-scroll", list: "復号情報" });
  });

  // The focused control's own outline, or the tab's inset outline drawn in its ::after.
  const focusShown = (page) =>
    page.evaluate(() => {
      const el = document.activeElement;
      const drawn = (cs) => (cs.outlineStyle !== "none" && parseFloat(cs.outlineWidth) >= 2 ? cs.outlineColor : null);
      const tab = el.classList.contains("dv-tab") ? drawn(getComputedStyle(el, "::after")) : null;
      return {
        what: `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 16) ?? ""}`,
        body: el === document.body,
        outline: tab ?? drawn(getComputedStyle(el)),
      };
    });

  test("a walk of 100 Tab presses over the live page never reaches the page itself, and every stop shows its focus in amber", async () => {
    await startReceiving(Object.values(pages));
    const page = pages["1280×720"];
    await page.getByRole("button", { name: "⚙ 設定" }).focus();
    await watchFocus(page);
    const stops = [];
    for (let i = 0; i < 100; i++) {
      await page.keyboard.press("Tab");
      stops.push(await focusShown(page));
    }
    const fell = await page.evaluate(() => (cancelAnimationFrame(window.__focusLook), window.__fell.length));
    const what = stops.map((s) => `${s.what}: ${s.outline}`).join("\n");
    assert.equal(fell, 0, `frames with the focus on the page: ${fell}\n${what}`);
    assert.deepEqual(stops.filter((s) => s.body), [], what);
    assert.deepEqual(stops.filter((s) => s.outline !== "rgb(251, 191, 36)").map((s) => `${s.what}: ${s.outline}`), [], what);
    assert.ok(stops.some((s) => s.what.includes("この行を削除")), `the walk reached the lists' rows:\n${what}`);
  });

  // WCAG's contrast ratio of two sRGB colours.
  const luminance = ([r, g, b]) => {
    const c = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * c(r) + 0.7152 * c(g) + 0.0722 * c(b);
  };
  const contrast = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };

  test("a dock tab focused by the keyboard differs from itself unfocused by 3:1 or more along its outline", async () => {
    const page = pages["1280×720"];
    await page.getByRole("button", { name: "⚙ 設定" }).focus();
    await until("a dock tab reached by Tab", async () => {
      await page.keyboard.press("Tab");
      return page.evaluate(() => document.activeElement?.classList.contains("dv-tab"));
    });
    const results = [];
    // The first tab reached (a shown one) and the tab after it in its strip (a hidden one).
    for (let k = 0; k < 2; k++) {
      const box = await page.evaluate(() => {
        const r = document.activeElement.getBoundingClientRect();
        return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height), name: document.activeElement.textContent };
      });
      const clip = { x: box.x, y: box.y, width: box.width, height: box.height };
      const focused = readPng(await page.screenshot({ clip }));
      const tabEl = await page.evaluateHandle(() => document.activeElement);
      await page.evaluate(() => document.activeElement.blur());
      const plain = readPng(await page.screenshot({ clip }));
      // The band 2 px wide just inside the tab's edges, where the outline is drawn, less the corners.
      const band = [];
      const w = focused.width, h = focused.height;
      const at = (img, x, y) => region(img, { x, y, width: 1, height: 1 });
      for (let x = 2; x < w - 2; x++) for (const y of [0, 1, h - 2, h - 1]) band.push([x, y]);
      for (let y = 2; y < h - 2; y++) for (const x of [0, 1, w - 2, w - 1]) band.push([x, y]);
      const ratios = band.map(([x, y]) => contrast(at(focused, x, y), at(plain, x, y))).sort((a, b) => a - b);
      results.push({ name: box.name, least: ratios[0].toFixed(2), tenth: ratios[Math.floor(ratios.length / 10)].toFixed(2), pixels: ratios.length });
      assert.ok(ratios.filter((r) => r >= 3).length >= 0.95 * ratios.length, JSON.stringify(results));
      // On to the next tab by the keyboard again.
      await tabEl.evaluate((el) => el.focus());
      await page.keyboard.press("Tab");
      if (!(await page.evaluate(() => document.activeElement?.classList.contains("dv-tab")))) break;
    }
    console.log(`focused dock tabs against themselves unfocused: ${JSON.stringify(results)}`);
  });

  // Where a panel's tab lies against its strip's visible part and the window.
  const tabPlace = (page, id) =>
    page.evaluate((id) => {
      const tab = document.querySelector(`[data-tab-panel="${id}"]`)?.closest(".dv-tab");
      if (!tab) return null;
      const strip = tab.parentElement;
      const t = tab.getBoundingClientRect();
      const s = strip.getBoundingClientRect();
      const left = s.left + strip.clientLeft;
      const right = left + strip.clientWidth;
      return {
        tab: [Math.round(t.left), Math.round(t.right)],
        strip: [Math.round(left), Math.round(right)],
        full: strip.scrollWidth > strip.clientWidth,
        active: tab.classList.contains("dv-active-tab"),
        inView: t.width > 0 && t.left >= left - 0.5 && t.right <= right + 0.5 && t.left >= 0 && t.right <= innerWidth,
      };
    }, id);
  const frames = (page, n) => page.evaluate((n) => new Promise((r) => { const step = (k) => (k === 0 ? r() : requestAnimationFrame(() => step(k - 1))); step(n); }), n);

  test("a panel opened from 欄 into a full strip has its tab wholly in view, at 1280×720 and on the phone", async () => {
    // The panels a listener opens one after another; they go to the tab strip of the first log panel.
    const opened = [
      ["trains", "列車"],
      ["notices", "通告"],
      ["stats", "統計"],
      ["calls", "通話の履歴"],
    ];
    for (const size of ["1280×720", "390×844 touch"]) {
      const page = pages[size];
      const tap = (l) => (size.includes("touch") ? l.tap() : l.click());
      const choose = async (title) => {
        await tap(page.getByRole("button", { name: "欄 ▾" }));
        await tap(page.getByRole("menuitemcheckbox", { name: title }));
      };
      const places = [];
      for (const [id, title] of opened) {
        await choose(title);
        await until(`${size}: ${title}'s tab in view`, async () => (await tabPlace(page, id))?.inView);
        // Still so once the dock has laid the strip out again.
        await frames(page, 5);
        places.push([id, await tabPlace(page, id)]);
      }
      const what = `${size}: ${JSON.stringify(places)}`;
      assert.ok(places.every(([, p]) => p.inView && p.active), what);
      assert.ok(places.at(-1)[1].full, `the strip is full: ${what}`);
      for (const [id, title] of opened) {
        await choose(title);
        await until(`${size}: ${title} closed`, async () => (await tabPlace(page, id)) === null);
      }
    }
  });

  test("on the phone the list of hidden tabs shows each name on one line, wholly on the screen", async () => {
    const page = pages["390×844 touch"];
    const marker = page.locator(".dv-tabs-overflow-dropdown-default").filter({ visible: true }).first();
    await marker.tap();
    const list = page.locator(".dv-tabs-overflow-container");
    await list.waitFor();
    await frames(page, 3);
    const seen = await list.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const rows = [...el.querySelectorAll(".orvek-tab-title")].map((t) => {
        const range = document.createRange();
        range.selectNodeContents(t);
        const tops = [...range.getClientRects()].map((q) => q.top).sort((a, b) => a - b);
        const lines = tops.filter((top, i) => i === 0 || top - tops[i - 1] > 4).length;
        return `${t.textContent}: ${lines}`;
      });
      return { box: [r.left, r.top, r.right, r.bottom].map(Math.round), onScreen: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight, rows };
    });
    await page.screenshot({ path: path.join(shots, "phone-hidden-tabs.png") });
    const what = JSON.stringify(seen);
    assert.ok(seen.rows.length >= 2, what);
    assert.deepEqual(seen.rows.filter((r) => !r.endsWith(": 1")), [], what);
    assert.ok(seen.onScreen, what);
    await page.keyboard.press("Escape");
    await until("the list closed", async () => (await list.count()) === 0);
  });

  test("at 390×844 with touch the preset editor's every control lies inside its dialog, and the overlay never scrolls sideways", async () => {
    const page = await openPage(program.front, "390×844 touch");
    try {
      await page.getByRole("button", { name: "⚙ 設定" }).tap();
      const card = page.locator('[data-radio-id="r1"]');
      await card.getByRole("button", { name: "複製…" }).tap();
      const dialog = page.getByRole("dialog", { name: "プリセットを作成" });
      await dialog.waitFor();
      await frames(page, 3);
      const seen = await dialog.evaluate((d) => {
        const b = d.getBoundingClientRect();
        const overlay = d.parentElement;
        const inside = (r) => r.left >= b.left - 0.5 && r.right <= b.right + 0.5 && r.top >= b.top - 0.5 && r.bottom <= b.bottom + 0.5;
        const shown = [...d.querySelectorAll("*")].filter((el) => el.checkVisibility() && el.getBoundingClientRect().width > 0);
        const name = (el) => `${el.tagName.toLowerCase()} ${el.getAttribute("aria-label") ?? el.textContent.trim().slice(0, 12)}`;
        return {
          dialog: [b.left, b.right].map(Math.round),
          controls: shown.filter((el) => el.matches("input, select, button")).length,
          outside: shown.filter((el) => !inside(el.getBoundingClientRect())).map((el) => `${name(el)} ${Math.round(el.getBoundingClientRect().left)}..${Math.round(el.getBoundingClientRect().right)}`),
          sideways: overlay.scrollWidth > overlay.clientWidth || document.scrollingElement.scrollWidth > document.scrollingElement.clientWidth,
          onScreen: b.left >= 0 && b.right <= innerWidth,
        };
      });
      await page.screenshot({ path: path.join(shots, "phone-preset-editor.png") });
      const what = JSON.stringify(seen);
      // Three fields, four channels of seven controls and the three buttons of the footer.
      assert.equal(seen.controls, 3 + 4 * 7 + 3, what);
      assert.deepEqual(seen.outside, [], what);
      assert.equal(seen.sideways, false, what);
      assert.ok(seen.onScreen, what);
      await dialog.getByRole("button", { name: "キャンセル" }).tap();
      await dialog.waitFor({ state: "detached" });
    } finally {
      await page.context().close();
    }
  });
});
