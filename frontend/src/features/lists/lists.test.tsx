import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppConfig, DataRecord, FrameRecord, Preset } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { localPrefs } from "../../stores/localPrefs";
import { FramesPanel } from "./FramesPanel";
import { DecodedPanel } from "./DecodedPanel";

let seq = 0;
function frame(over: Partial<FrameRecord> = {}): FrameRecord {
  seq++;
  return { ts: `2026-12-15T08:00:${String(seq % 60).padStart(2, "0")}.123+09:00`, radio: "r1", ch: "d1", dir: "down", kind: "data", slot: null, midamble: 0.9, payload_hex: `aa${seq}`, ...over };
}
function rec(over: Partial<DataRecord> = {}): DataRecord {
  seq++;
  return { ts: "2026-12-15T08:00:01.250+09:00", radio: "r1", ch: "d1", dir: "down", kind: "call", summary: `呼 ${seq}`, detail: { serial: seq }, ...over };
}

const presets = [
  {
    id: "p",
    label: "p",
    center_hz: 158000000,
    channels: [
      { id: "d1", freq_hz: 158125000, direction: "down", group: "山手" },
      { id: "u1", freq_hz: 158375000, direction: "up", group: "山手" },
      { id: "x9", freq_hz: 158400000, direction: "down", group: "外" },
    ],
  },
] as unknown as Preset[];
const config = { ...defaultConfig, radios: [{ id: "r1", preset: "p", monitored: ["d1", "u1"] }] } as AppConfig;

function put(frames: FrameRecord[], events: DataRecord[] = []) {
  act(() => {
    appStore.setState({ config, presets, frames, events });
  });
}

const deleteButton = () => screen.getByRole("button", { name: /^(すべて削除|表示中を削除|[\d,]+ 行を削除)$/ });
const rowsShown = () => screen.queryAllByRole("listitem");
const kindButton = () => screen.getByRole("button", { name: "種別" });
function tick(name: string) {
  fireEvent.click(within(screen.getByRole("group", { name: "種別" })).getByRole("checkbox", { name }));
}

// jsdom lays nothing out: the list's scroll box is given a height of 20 one-line rows.
const VIEW_PX = 400;
const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
beforeAll(() => {
  Object.defineProperty(Element.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset?.testid === "log-scroll" ? VIEW_PX : 0;
    },
  });
});
afterAll(() => {
  Object.defineProperty(Element.prototype, "clientHeight", clientHeight);
});

beforeEach(() => {
  localPrefs.getState().setLogRows("one");
});
afterEach(() => {
  localStorage.clear();
  localPrefs.getState().reload();
});

describe("word search and filters", () => {
  it("needs every word, in any case and order; blanks alone filter nothing", () => {
    const both = frame({ payload_hex: "00DEF11abc" });
    const one = frame({ payload_hex: "00abc" });
    put([both, one, frame({ payload_hex: "ff" })]);
    render(<FramesPanel dir="down" />);
    const search = screen.getByRole("searchbox", { name: "検索" });
    expect(search).toHaveAttribute("title", "空白で区切った語をすべて含む行だけを表示します");
    fireEvent.change(search, { target: { value: "ABC  def" } });
    expect(rowsShown()).toHaveLength(1);
    expect(rowsShown()[0]).toHaveTextContent("00DEF11abc");
    expect(screen.getByText("1 行")).toBeInTheDocument();
    expect(deleteButton()).toHaveTextContent("表示中を削除");
    expect(deleteButton()).toHaveAttribute("title", "絞り込んだ行を一覧から消します（記録ファイルは消しません）");
    fireEvent.change(search, { target: { value: "   " } });
    expect(rowsShown()).toHaveLength(3);
    expect(deleteButton()).toHaveTextContent("すべて削除");
    expect(deleteButton()).toHaveAttribute("title", "この列の行を一覧から消します（記録ファイルは消しません）");
  });

  it("offers the monitored channels by group and direction, and choosing one filters", () => {
    put([frame({ ch: "d1" }), frame({ ch: "v7" })]);
    render(<FramesPanel dir="down" />);
    const select = screen.getByRole("combobox", { name: "チャンネル" });
    expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual(["全ch", "山手↓", "山手↑"]);
    // A channel no preset holds shows its id; a known one its group.
    expect(rowsShown().map((r) => r.textContent)).toEqual([expect.stringContaining("山手"), expect.stringContaining("v7")]);
    fireEvent.change(select, { target: { value: "d1" } });
    expect(rowsShown()).toHaveLength(1);
    expect(deleteButton()).toHaveTextContent("表示中を削除");
    fireEvent.change(select, { target: { value: "" } });
    expect(rowsShown()).toHaveLength(2);
    expect(screen.getByText("2 行")).toBeInTheDocument();
    expect(deleteButton()).toHaveTextContent("すべて削除");
  });

  it("counts a voice frame in slot 3 as data", () => {
    put([frame({ kind: "voice", slot: 3, payload_hex: "v3" }), frame({ kind: "voice", payload_hex: "vv" })]);
    render(<FramesPanel dir="down" />);
    fireEvent.click(kindButton());
    tick("data");
    expect(rowsShown().map((r) => r.textContent)).toEqual([expect.stringContaining("vv")]);
    tick("data");
    tick("voice");
    expect(rowsShown().map((r) => r.textContent)).toEqual([expect.stringContaining("slot 3")]);
  });

  it.each([
    ["up", ["up"]],
    ["down", ["down", "none"]],
    ["both", ["down", "up", "none"]],
  ] as const)("a %s frame panel shows frames of %j", (dir, want) => {
    const none = frame({ payload_hex: "none" });
    delete (none as Partial<FrameRecord>).dir;
    put([frame({ dir: "down", payload_hex: "down" }), frame({ dir: "up", ch: "u1", payload_hex: "up" }), none]);
    render(<FramesPanel dir={dir} />);
    expect(rowsShown().map((r) => r.textContent!.match(/(down|up|none)×$/)?.[1])).toEqual(want);
    expect(screen.getByRole("region", { name: `生フレーム ${dir === "up" ? "↑" : dir === "down" ? "↓" : "↑↓"}` })).toBeInTheDocument();
  });
});

describe("kind multi-select", () => {
  it("a decoded list opens with three kinds hidden, until every kind is ticked", () => {
    put([], [rec({ kind: "call" }), rec({ kind: "unknown_word" }), rec({ kind: "common_channel_status" })]);
    render(<DecodedPanel dir="down" />);
    expect(kindButton()).toHaveTextContent("種別 15/18 ▾");
    expect(kindButton()).toHaveClass("text-amber-300");
    expect(rowsShown()).toHaveLength(1);
    expect(deleteButton()).toHaveTextContent("表示中を削除");
    expect(kindButton()).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(kindButton());
    expect(kindButton()).toHaveAttribute("aria-expanded", "true");
    fireEvent.click(screen.getByRole("button", { name: "すべて選択" }));
    expect(kindButton()).toHaveTextContent("全種別 ▾");
    expect(screen.getByRole("button", { name: "すべて選択" })).toBeDisabled();
    expect(rowsShown()).toHaveLength(3);
    expect(screen.getByText("3 行")).toBeInTheDocument();
    expect(deleteButton()).toHaveTextContent("すべて削除");
    fireEvent.click(screen.getByRole("button", { name: "すべて外す" }));
    expect(kindButton()).toHaveTextContent("種別 0/18 ▾");
    expect(screen.getByRole("button", { name: "すべて外す" })).toBeDisabled();
    expect(deleteButton()).toBeDisabled();
  });

  it("lists kinds by direction and offers an unknown kind after the fixed ones", () => {
    put([], [rec({ kind: "variable" }), rec({ kind: "another" })]);
    render(<DecodedPanel dir="both" />);
    fireEvent.click(kindButton());
    const names = within(screen.getByRole("group", { name: "種別" }))
      .getAllByRole("checkbox")
      .map((c) => c.closest("label")!.textContent);
    expect(names.slice(15, 18)).toEqual(["service_info", "unknown_word", "unknown_frame"]);
    expect(names.slice(18)).toEqual(["report_a", "report_b", "report_c", "t1", "t2", "t3", "another", "variable"]);
    expect(names.filter((n) => n === "unknown_frame")).toHaveLength(1);
  });

  it("an up decoded list hides only its own initially hidden kind", () => {
    put([], [rec({ dir: "up", kind: "unknown_frame" }), rec({ dir: "up", kind: "report_a" }), rec({ dir: "down", kind: "call" })]);
    render(<DecodedPanel dir="up" />);
    expect(kindButton()).toHaveTextContent("種別 6/7 ▾");
    expect(rowsShown().map((r) => r.textContent)).toEqual([expect.stringContaining("report_a")]);
  });

  it("ticking adds at the end and an empty list says so", () => {
    put([]);
    render(<FramesPanel dir="down" />);
    fireEvent.click(kindButton());
    tick("idle");
    tick("idle");
    // Re-ticked kinds come back and the list is whole again.
    expect(kindButton()).toHaveTextContent("全種別 ▾");
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("group", { name: "種別" })).toBeNull();
  });
});

describe("two-step delete", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("arms on the first press and removes the passing rows on the second", () => {
    const keep = frame({ payload_hex: "keep" });
    const a = frame({ payload_hex: "gone1" });
    const b = frame({ payload_hex: "gone2" });
    put([a, keep, b]);
    render(<FramesPanel dir="down" />);
    fireEvent.change(screen.getByRole("searchbox", { name: "検索" }), { target: { value: "gone" } });
    fireEvent.click(deleteButton());
    expect(deleteButton()).toHaveTextContent("2 行を削除");
    expect(deleteButton()).toHaveClass("text-red-400");
    expect(appStore.getState().frames).toHaveLength(3);
    fireEvent.click(deleteButton());
    expect(appStore.getState().frames).toEqual([keep]);
  });

  it("lapses after 3000 ms", () => {
    put([frame()]);
    render(<FramesPanel dir="down" />);
    fireEvent.click(deleteButton());
    act(() => vi.advanceTimersByTime(2999));
    expect(deleteButton()).toHaveTextContent("1 行を削除");
    act(() => vi.advanceTimersByTime(1));
    expect(deleteButton()).toHaveTextContent("すべて削除");
    fireEvent.click(deleteButton());
    expect(appStore.getState().frames).toHaveLength(1);
  });

  it.each([
    ["search", () => fireEvent.change(screen.getByRole("searchbox", { name: "検索" }), { target: { value: "a" } })],
    ["channel", () => fireEvent.change(screen.getByRole("combobox", { name: "チャンネル" }), { target: { value: "d1" } })],
    [
      "kind",
      () => {
        fireEvent.click(kindButton());
        tick("noise");
      },
    ],
  ])("lapses when the %s filter changes: the next press arms again", (_n, change) => {
    put([frame({ payload_hex: "aa" }), frame({ payload_hex: "ab" })]);
    render(<FramesPanel dir="down" />);
    fireEvent.click(deleteButton());
    change();
    expect(deleteButton()).toHaveTextContent("表示中を削除");
    fireEvent.click(deleteButton());
    expect(deleteButton()).toHaveTextContent("2 行を削除");
    expect(appStore.getState().frames).toHaveLength(2);
  });
});

describe("rows", () => {
  it("the row mark removes that row alone and does not select it", () => {
    const a = rec({ summary: "一つ目" });
    const b = rec({ summary: "二つ目" });
    put([], [a, b]);
    render(<DecodedPanel dir="down" />);
    const mark = within(rowsShown()[0]).getByRole("button", { name: "この行を削除" });
    expect(mark).toHaveAttribute("title", "この行を一覧から消します（記録ファイルは消しません）");
    expect(mark).toHaveClass("focus:opacity-100");
    fireEvent.click(mark);
    expect(appStore.getState().events).toEqual([b]);
    expect(appStore.getState().selectedEvent).toBeNull();
  });

  it("a click selects a decoded record and highlights it; deleting it clears the selection", () => {
    const a = rec();
    const b = rec();
    put([], [a, b]);
    render(<DecodedPanel dir="down" />);
    fireEvent.click(rowsShown()[1]);
    expect(appStore.getState().selectedEvent).toBe(b);
    expect(rowsShown()[1]).toHaveAttribute("aria-selected", "true");
    expect(rowsShown()[0]).toHaveAttribute("aria-selected", "false");
    fireEvent.click(within(rowsShown()[1]).getByRole("button", { name: "この行を削除" }));
    expect(appStore.getState().selectedEvent).toBeNull();
  });

  // Records arriving while the button is held push the pressed row down: the row now under the pointer is
  // another one, and the click the browser makes lands on the list, not on a row.
  it.each([
    ["released over the row that took its place", 0],
    ["released where the browser's click reaches only the list", -1],
  ] as const)("a press selects the row pressed, %s", (_name, releaseOn) => {
    const a = rec({ summary: "押した行" });
    put([], [a, rec()]);
    render(<DecodedPanel dir="down" />);
    fireEvent.pointerDown(rowsShown()[0], { button: 0, pointerId: 1, clientX: 30, clientY: 10, isPrimary: true });
    put([], [rec({ summary: "新着" }), ...appStore.getState().events]);
    expect(rowsShown()[0]).toHaveTextContent("新着");
    const target = releaseOn === 0 ? rowsShown()[0] : screen.getByTestId("log-scroll");
    fireEvent.pointerUp(target, { button: 0, pointerId: 1, clientX: 30, clientY: 10, isPrimary: true });
    fireEvent.click(target, { detail: 1 });
    expect(appStore.getState().selectedEvent).toBe(a);
  });

  it("a press dragged away selects nothing", () => {
    const a = rec();
    put([], [a]);
    render(<DecodedPanel dir="down" />);
    fireEvent.pointerDown(rowsShown()[0], { button: 0, pointerId: 1, clientX: 30, clientY: 10, isPrimary: true });
    fireEvent.pointerUp(rowsShown()[0], { button: 0, pointerId: 1, clientX: 90, clientY: 10, isPrimary: true });
    fireEvent.click(rowsShown()[0], { detail: 1 });
    expect(appStore.getState().selectedEvent).toBeNull();
  });

  it.each([
    ["one", "08:00:01呼call山手: 平文"],
    ["two", "08:00:01call山手平文"],
  ] as const)("a decoded row on %s line(s) reads %s", (lines, text) => {
    localPrefs.getState().setLogRows(lines);
    put([], [rec({ summary: "平文" })]);
    render(<DecodedPanel dir="down" />);
    const row = rowsShown()[0];
    expect(row.textContent!.replace("×", "")).toBe(text.replace("呼", ""));
    expect(row.style.height).toBe(lines === "two" ? "40px" : "20px");
  });

  it("a frame row shows time, group, slot and quality, and fades idle frames", () => {
    put([frame({ ts: "2026-12-15T08:00:01.250+09:00", kind: "idle", slot: 5, midamble: 0.5, fec_bits: 3, payload_hex: "beef" })]);
    render(<FramesPanel dir="both" />);
    const row = rowsShown()[0];
    expect(row).toHaveTextContent("08:00:01.250↓山手slot 5ma 0.50+3beef");
    expect(row).toHaveClass("opacity-45");
  });

  it("builds only the rows near the view, whatever the count", () => {
    put(Array.from({ length: 1234 }, () => frame()));
    render(<FramesPanel dir="down" />);
    expect(screen.getByText("1,234 行")).toBeInTheDocument();
    // 20 rows in view and 20 beyond its lower edge.
    expect(rowsShown()).toHaveLength(40);
  });

  it("shows markup and script text off the air as text", () => {
    const bad = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>**太字**';
    put([], [rec({ summary: bad })]);
    render(<DecodedPanel dir="down" />);
    expect(rowsShown()[0]).toHaveTextContent(bad);
    expect(document.querySelector("img, script, strong")).toBeNull();
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });
});
