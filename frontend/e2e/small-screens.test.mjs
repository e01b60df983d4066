// The main screen on a 1280 × 720 laptop and a 390 × 844 phone (touch, the toolbar opened), beside 1920 × 1080, on
// the real program playing the sample plan, with scrollbars drawn as a listener's browser draws them: the channel
// table in one line a row with its four channels and every column in view, its columns still when figures and
// counts arrive; the heard channels' chips, two at once, each with its group and arrow in view and the toolbar's
// height unchanged by calls; the waterfall with its axis inside its panel.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { channelCounts, launchBrowser, pageAddress, PASSWORD, root, rpc, scratchHome, startConsole, stopProcess, until, USER } from "./harness.mjs";

const SIZES = {
  "1280×720": { viewport: { width: 1280, height: 720 } },
  "1920×1080": { viewport: { width: 1920, height: 1080 } },
  "390×844 touch": { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true },
};

let browser;
before(async () => {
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
  const program = { pages: {}, server: null };
  let scratch, front;
  before(async () => {
    scratch = scratchHome(options);
    program.server = await startConsole(scratch);
    front = await pageAddress(program.server);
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
