import { beforeEach, describe, expect, it } from "vitest";
import { defaultPlacements, loadLayout, logPanels, placementSizes, saveLayout, screenForm, sharesItsRow, squashedLayout, type Placement, type SavedLayout } from "./layouts";
import { swapLogPanels } from "./swap";
import { flingStep, releaseVelocity, scrollStrip } from "./touch";

const split = { frame_columns: "split" as const, show_frames: true };
const merged = { frame_columns: "merged" as const, show_frames: true };

const text = (ps: Placement[]) => ps.map((p) => `${p.id} ${p.where}${p.ref ? " " + p.ref : ""}`);

describe("screen form", () => {
  it.each([
    [844, 390, "landscape"],
    [390, 844, "phone"],
    [639, 900, "phone"],
    [640, 900, "tablet"],
    [1099, 800, "tablet"],
    [1100, 800, "wide"],
    [499, 499, "phone"],
    [600, 499, "landscape"],
  ])("%i × %i is %s", (w, h, form) => expect(screenForm(w, h)).toBe(form));
});

describe("default layouts", () => {
  it("a wide mouse window: radios with channels to the right, the log panels in a row, detail below", () => {
    expect(text(defaultPlacements(null, 1280, 1, split))).toEqual([
      "radios alone",
      "channels right radios",
      "constellation within channels",
      "frames-down below",
      "frames-up right frames-down",
      "events-down right frames-up",
      "events-up right events-down",
      "detail below",
    ]);
  });

  it("sizes an 800 px dock: the log row 244 px, detail 220 px; more radios leave less for the row", () => {
    const ps = defaultPlacements(null, 1280, 1, split);
    const sizes = placementSizes(ps, 800, 1280, 1);
    expect(sizes[ps.findIndex((p) => p.id === "frames-down")]).toEqual({ height: 244 });
    expect(sizes[ps.findIndex((p) => p.id === "detail")]).toEqual({ height: 220 });
    expect(sizes[ps.findIndex((p) => p.id === "frames-up")]).toEqual({});
    // two radios: f = 0.51, round(800 * 0.49) - 220 = 172, but never below 220
    expect(placementSizes(ps, 800, 1280, 2)[3]).toEqual({ height: 220 });
    expect(placementSizes(ps, 1200, 1280, 2)[3]).toEqual({ height: 368 });
    // no height yet: no sizes
    expect(placementSizes(ps, 0, 1280, 1)[3]).toEqual({});
  });

  it("1000 px: two radios with split keep channels beside radios, one radio stacks it first in the row", () => {
    expect(text(defaultPlacements(null, 1000, 2, split)).slice(0, 4)).toEqual([
      "radios alone",
      "channels right radios",
      "constellation within channels",
      "frames-down below",
    ]);
    expect(text(defaultPlacements(null, 1000, 1, split))).toEqual([
      "radios alone",
      "channels below",
      "constellation within channels",
      "frames-down right channels",
      "frames-up right frames-down",
      "events-down right frames-up",
      "events-up right events-down",
      "detail below",
    ]);
  });

  it("a phone in portrait: one tab group of the log panels and channels under radios", () => {
    expect(text(defaultPlacements("phone", 390, 1, split))).toEqual([
      "radios alone",
      "frames-down below",
      "frames-up within frames-down",
      "events-down within frames-down",
      "events-up within frames-down",
      "channels within frames-down",
      "constellation within channels",
      "detail below",
    ]);
    // a narrow mouse window is laid out like a phone
    expect(defaultPlacements(null, 500, 1, split)).toEqual(defaultPlacements("phone", 500, 1, split));
  });

  it("a phone held sideways: decoded, frames and channels as tabs, detail with radios at 40 % on the right", () => {
    const ps = defaultPlacements("landscape", 844, 1, merged);
    expect(text(ps)).toEqual([
      "events alone",
      "frames within events",
      "channels within events",
      "constellation within channels",
      "detail right events",
      "radios within detail",
    ]);
    expect(placementSizes(ps, 300, 844, 1)[4]).toEqual({ width: 338 });
  });

  it("a tablet: channels with radios, the frame family below and the decoded family to its right", () => {
    expect(text(defaultPlacements("tablet", 900, 1, split))).toEqual([
      "radios alone",
      "channels within radios",
      "constellation within channels",
      "frames-down below",
      "frames-up within frames-down",
      "events-down right frames-down",
      "events-up within events-down",
      "detail below",
    ]);
    expect(text(defaultPlacements("tablet", 900, 1, { ...split, show_frames: false })).slice(3, 5)).toEqual([
      "events-down below",
      "events-up within events-down",
    ]);
  });

  it("log panels by display setting", () => {
    expect(logPanels(split)).toEqual(["frames-down", "frames-up", "events-down", "events-up"]);
    expect(logPanels({ ...merged, show_frames: false })).toEqual(["events"]);
  });
});

describe("saved layouts", () => {
  const dock = { grid: { width: 390, height: 844 }, panels: { radios: {} } };
  beforeEach(() => localStorage.clear());

  it("keeps a layout per form and drops the old key on every load", () => {
    localStorage.setItem("orvek.layout.v1", "{}");
    saveLayout("phone", dock, ["g1", 3 as unknown as string]);
    expect(loadLayout("phone")).toEqual({ v: 1, dock, collapsed: ["g1"] });
    expect(loadLayout("tablet")).toBeNull();
    expect(localStorage.getItem("orvek.layout.v1")).toBeNull();
  });

  it.each([
    ["v 2", JSON.stringify({ v: 2, dock, collapsed: [] })],
    ["empty panels", JSON.stringify({ v: 1, dock: { panels: {} }, collapsed: [] })],
    ["no dock", JSON.stringify({ v: 1, collapsed: [] })],
    ["broken text", "{"],
    ["a list", "[1]"],
  ])("ignores %s", (_name, value) => {
    localStorage.setItem("orvek.layout", value);
    expect(loadLayout(null)).toBeNull();
  });

  it("moves the form-less layout to the form its grid was made for, and only there", () => {
    localStorage.setItem("orvek.layout", JSON.stringify({ v: 1, dock, collapsed: [] }));
    expect(loadLayout("tablet")).toBeNull();
    expect(localStorage.getItem("orvek.layout")).not.toBeNull();
    expect(loadLayout("phone")?.dock).toEqual(dock);
    expect(localStorage.getItem("orvek.layout")).toBeNull();
    expect(JSON.parse(localStorage.getItem("orvek.layout.phone")!).dock).toEqual(dock);
  });
});

describe("squashed layouts", () => {
  // The dock's own form of a wide layout: radios and channels on top, the log row, detail below.
  const leaf = (id: string, size: number) => ({ type: "leaf", data: { views: [`p${id}`], activeView: `p${id}`, id }, size });
  const row = (size: number, ...children: object[]) => ({ type: "branch", data: children, size });
  const dock = (top: number, logs: number, detail: number, height = 961) =>
    ({
      grid: {
        root: row(1600, row(top, leaf("1", 800), leaf("2", 800)), row(logs, leaf("3", 400), leaf("4", 400), leaf("5", 400), leaf("6", 400)), leaf("7", detail)),
        width: 1600,
        height,
        orientation: "VERTICAL",
      },
      panels: { p1: {} },
    }) as unknown as SavedLayout["dock"];
  beforeEach(() => localStorage.clear());

  it.each([
    ["the first layout", dock(404, 337, 220), [], false],
    ["the log row at its minimum", dock(404, 100, 457), [], false],
    ["a collapsed log row of 35 px", dock(404, 35, 522), ["3", "4", "5", "6"], false],
    ["a log row of 35 px with one group collapsed", dock(404, 35, 522), ["3"], true],
    ["a log row of 35 px that is not collapsed", dock(404, 35, 522), [], true],
    ["a log row of 80 px", dock(404, 80, 477), [], true],
    ["rows at their minimum in a dock too short for them", dock(100, 100, 100, 250), [], true],
    ["a group narrower than its minimum", { ...dock(404, 337, 220), grid: { ...dock(404, 337, 220).grid, root: row(1600, row(404, leaf("1", 1560), leaf("2", 40)), leaf("7", 557)) } } as unknown as SavedLayout["dock"], [], true],
    ["no grid sizes", { panels: { p1: {} } } as unknown as SavedLayout["dock"], [], false],
  ])("%s", (_name, d, collapsed, squashed) => {
    expect(squashedLayout(d, collapsed as string[])).toBe(squashed);
  });

  // Which groups may fold to their tab bar: only one whose height is its own.
  it.each([
    ["beside channels in the top row", "1", true],
    ["in the log row of four", "5", true],
    ["detail, alone across the dock", "7", false],
    ["a group the grid does not hold", "9", false],
  ])("a group %s shares its row: %s", (_name, id, shares) => {
    expect(sharesItsRow(dock(404, 337, 220), id as string)).toBe(shares);
  });

  it("a group stacked in a column beside another is its own height", () => {
    const d = dock(404, 337, 220);
    // A row of a column (groups 1 above 2) and group 3.
    const column = { ...d, grid: { ...d.grid, root: row(1600, row(961, row(800, leaf("1", 480), leaf("2", 481)), leaf("3", 800))) } } as unknown as SavedLayout["dock"];
    expect(sharesItsRow(column, "1")).toBe(false);
    expect(sharesItsRow(column, "3")).toBe(true);
  });

  it("is neither saved nor loaded", () => {
    const good = dock(404, 337, 220);
    saveLayout(null, good, []);
    saveLayout(null, dock(100, 100, 100, 250), []);
    expect(loadLayout(null)?.dock).toEqual(good);
    localStorage.setItem("orvek.layout", JSON.stringify({ v: 1, dock: dock(404, 60, 497), collapsed: [] }));
    expect(loadLayout(null)).toBeNull();
  });
});

describe("display changes", () => {
  // A dock of open panels: each entry the panel and where it was put.
  function fakeDock(open: string[]) {
    const placed: string[] = [];
    const ids = new Set(open);
    return {
      placed,
      ids,
      ops: {
        isOpen: (id: string) => ids.has(id),
        add: (id: string, ref: string, where: string) => {
          ids.add(id);
          placed.push(`${id} ${where} ${ref}`);
          return true;
        },
        open: (id: string) => {
          ids.add(id);
          placed.push(`${id} opened`);
        },
        close: (id: string) => {
          ids.delete(id);
          placed.push(`${id} closed`);
        },
      },
    };
  }
  const wide = { compact: false, tablet: false, afterRestore: false };

  it("show_frames off closes the frame panels; on again puts them left of the decoded panels", () => {
    const d = fakeDock(logPanels(split));
    swapLogPanels(d.ops, logPanels(split), logPanels({ ...split, show_frames: false }), wide);
    expect(d.placed).toEqual(["frames-down closed", "frames-up closed"]);
    d.placed.length = 0;
    swapLogPanels(d.ops, logPanels({ ...split, show_frames: false }), logPanels(split), wide);
    expect(d.placed).toEqual(["frames-down left events-down", "frames-up right frames-down"]);
    const c = fakeDock(["events-down", "events-up"]);
    swapLogPanels(c.ops, ["events-down", "events-up"], logPanels(split), { ...wide, compact: true });
    expect(c.placed).toEqual(["frames-down within events-down", "frames-up within frames-down"]);
  });

  it("split to merged puts frames and events where the directional panels were", () => {
    const d = fakeDock(logPanels(split));
    swapLogPanels(d.ops, logPanels(split), logPanels(merged), wide);
    expect(d.placed).toEqual([
      "frames within frames-down",
      "events within events-down",
      "frames-down closed",
      "frames-up closed",
      "events-down closed",
      "events-up closed",
    ]);
  });

  it("after a restore a family the user closed stays closed; with nothing to stand by, a panel is opened", () => {
    const d = fakeDock(["events"]);
    swapLogPanels(d.ops, ["events"], logPanels(split), { ...wide, afterRestore: true });
    expect(d.placed).toEqual(["events-down within events", "events-up right events-down", "events closed"]);
    const e = fakeDock([]);
    swapLogPanels(e.ops, [], logPanels(merged), wide);
    expect(e.placed).toEqual(["frames opened", "events right frames"]);
  });
});

describe("tab strip fling", () => {
  it("takes the velocity from the kept samples and decays it by 0.996 per ms until below 0.02", () => {
    expect(releaseVelocity([{ t: 0, x: 300 }, { t: 50, x: 200 }])).toBe(-2);
    expect(releaseVelocity([{ t: 10, x: 300 }, { t: 10, x: 200 }])).toBeNull();
    expect(releaseVelocity([{ t: 0, x: 1 }])).toBeNull();
    const step = flingStep(-2, 16);
    expect(step.dx).toBe(32);
    expect(step.v).toBeCloseTo(-2 * Math.pow(0.996, 16), 12);
    // from 2 px/ms the glide ends after about 1.15 s of frames
    let v = 2;
    let t = 0;
    while (Math.abs(v) >= 0.02) {
      v = flingStep(v, 16).v;
      t += 16;
    }
    expect(t).toBeGreaterThan(1100);
    expect(t).toBeLessThan(1200);
  });

  it("moves the strip so that the dock's scrollbar, writing back the offset it last saw, keeps the move", () => {
    const strip = document.createElement("div");
    // The dock's scrollbar: the offset from the strip's last scroll event, written back at its next frame.
    let seen = 0;
    strip.addEventListener("scroll", () => (seen = strip.scrollLeft));
    const dockFrame = () => (strip.scrollLeft = seen);
    for (const left of [150, 183, 207.5]) {
      scrollStrip(strip, left);
      dockFrame();
      expect(strip.scrollLeft).toBe(left);
    }
  });
});
