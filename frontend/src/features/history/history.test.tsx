import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { deferred, installTransport } from "../../testing/fakeTransport";
import { channelOptions, dayChoices, loadFiles, mergeRows, outputFiles } from "./historyData";
import { HistoryPanel } from "./HistoryPanel";

const file = (name: string, kind: string, business_day: string, o: object = {}) => ({ name, kind, business_day, channel: "D1", size: 1, replay: false, ...o });

describe("day and channel choices", () => {
  it("distinct days of events and frames files, newest first, live before replay", () => {
    const files = outputFiles([
      file("2026-02-04_D1.events.jsonl", "events", "2026-02-04"),
      file("replay/2026-02-05_D1.frames.jsonl", "frames", "2026-02-05", { replay: true }),
      file("2026-02-05_D1.events.jsonl", "events", "2026-02-05"),
      file("2026-02-05_D2.events.jsonl", "events", "2026-02-05", { channel: "D2" }),
      file("2026-02-06_stats.jsonl", "stats", "2026-02-06", { channel: null }),
      file("2026-02-06_D1_voice_100000.wav", "wav", "2026-02-06"),
    ]);
    expect(dayChoices(files, ["events", "frames"]).map((d) => [d.label, d.key])).toEqual([
      ["2026-02-05", "2026-02-05|"],
      ["2026-02-05（再生）", "2026-02-05|replay"],
      ["2026-02-04", "2026-02-04|"],
    ]);
    expect(channelOptions(outputFiles([file("b", "events", "d", { channel: "D2" }), file("a", "events", "d"), file("x.jsonl", "events", "d", { channel: null }), file("c", "events", "d")]))).toEqual(["D1", "D2", "x.jsonl"]);
  });

  it("merges newest first, unparsable times last, equal times in order, and cuts the oldest", () => {
    const r = (ts: string, kind = "a") => ({ ts, ch: "D1", kind });
    const prev = [r("2026-02-05T10:00:00+09:00", "p"), r("bad")];
    const got = mergeRows(prev, [r("2026-02-05T11:00:00+09:00"), r("2026-02-05T10:00:00+09:00", "n")], 3);
    expect(got.rows.map((x) => `${x.ts.slice(11, 13)}${x.kind}`)).toEqual(["11a", "10p", "10n"]);
    expect(got.cut).toBe(true);
    expect(mergeRows([], [r("bad"), r("2026-02-05T10:00:00+09:00")]).rows.map((x) => x.ts)).toEqual(["2026-02-05T10:00:00+09:00", "bad"]);
  });
});

const rec = (i: number, o: object = {}) => JSON.stringify({ ts: `2026-02-05T10:00:${String(i % 60).padStart(2, "0")}.${String(i).padStart(6, "0")}+09:00`, radio: "r1", ch: "D1", dir: "down", kind: "train_number", summary: `列車 ${i}`, ...o });

// One file of `n` record lines served in chunks of `per` lines, the offset counting 10 bytes a line.
function linesFile(n: number, per: number, make = rec) {
  return (offset: number) => {
    const from = offset / 10;
    const to = Math.min(n, from + per);
    const lines: string[] = [];
    for (let i = from; i < to; i++) lines.push(make(i));
    return { lines, next_offset: to >= n ? null : to * 10 };
  };
}

async function openPanel() {
  render(<HistoryPanel />);
  return await screen.findByRole("combobox", { name: "営業日" });
}

// jsdom lays nothing out: the list's scroll box is given the height of 20 one-line rows.
const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
beforeAll(() => {
  Object.defineProperty(Element.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset?.testid === "log-scroll" ? 400 : 0;
    },
  });
});
afterAll(() => {
  Object.defineProperty(Element.prototype, "clientHeight", clientHeight);
});

const load = () => fireEvent.click(screen.getByRole("button", { name: "読み込む" }));
const rowCount = async (n: number) => expect(await screen.findByText(`${n.toLocaleString("en-US")} 行`, {}, { timeout: 10_000 })).toBeInTheDocument();

describe("loading at the row limit", () => {
  it("250,000 lines stop after the chunk that reaches 200,000, the rest following from the returned offset", async () => {
    const serve = linesFile(250_000, 30_000, (i) => `{"ts":"2026-02-05T10:00:00.${i}+09:00","ch":"D1","kind":"k"}`);
    const asked: number[] = [];
    installTransport({ readJsonl: async (_n: string, offset: number) => (asked.push(offset), serve(offset)) });
    const signal = new AbortController().signal;
    const first = await loadFiles([{ name: "f", offset: 0 }], { signal });
    expect(asked).toEqual([0, 30, 60, 90, 120, 150, 180].map((k) => k * 10_000));
    expect(first.rows).toHaveLength(210_000);
    expect(first.continuation).toEqual([{ name: "f", offset: 2_100_000 }]);
    const kept = mergeRows([], first.rows);
    expect(kept.cut).toBe(true);
    expect(kept.rows).toHaveLength(200_000);
    const rest = await loadFiles(first.continuation, { signal });
    expect(asked.slice(7)).toEqual([2_100_000, 2_400_000]);
    expect(rest.rows).toHaveLength(40_000);
    expect(rest.continuation).toEqual([]);
  });
});

describe("HistoryPanel", () => {
  it("loads the ticked channels' files in name order; frames show dimmed idle rows; changing the log re-ticks all", async () => {
    const asked: string[] = [];
    installTransport({
      listOutputFiles: async () => [
        file("2026-02-05_D2.frames.jsonl", "frames", "2026-02-05", { channel: "D2" }),
        file("2026-02-05_D1.frames.jsonl", "frames", "2026-02-05"),
        file("2026-02-05_D1.events.jsonl", "events", "2026-02-05"),
      ],
      readJsonl: async (name: string) => {
        asked.push(name);
        const ch = name.includes("D2") ? "D2" : "D1";
        return {
          lines: [
            JSON.stringify({ ts: "2026-02-05T10:00:00+09:00", radio: "r1", ch, dir: "down", kind: "idle", raw_hex: "00" }),
            JSON.stringify({ ts: "2026-02-05T10:00:01+09:00", radio: "r1", ch, dir: "down", kind: "data", raw_hex: "01", payload_hex: "beef" }),
            "[1]",
            "{broken",
          ],
          next_offset: null,
        };
      },
    });
    await openPanel();
    fireEvent.change(screen.getByRole("combobox", { name: "ログ" }), { target: { value: "frames" } });
    expect(screen.getByRole("button", { name: "チャンネル" })).toHaveTextContent("全チャンネル");
    load();
    await rowCount(4);
    expect(asked).toEqual(["2026-02-05_D1.frames.jsonl", "2026-02-05_D2.frames.jsonl"]);
    const items = screen.getAllByRole("listitem");
    expect(items[0]).not.toHaveClass("opacity-45");
    expect(items.filter((i) => i.className.includes("opacity-45"))).toHaveLength(2);
    expect(screen.getByRole("heading", { name: "生フレーム" })).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "チャンネル" }));
    fireEvent.click(within(screen.getByRole("group", { name: "チャンネル" })).getByRole("button", { name: "すべて外す" }));
    expect(screen.getByRole("button", { name: "読み込む" })).toBeDisabled();
    fireEvent.change(screen.getByRole("combobox", { name: "ログ" }), { target: { value: "events" } });
    expect(screen.getByRole("button", { name: "読み込む" })).toBeEnabled();
  });

  it("past the row limit the oldest rows go, the flag shows and 続きを読む follows from the returned offset", async () => {
    const serve = linesFile(25, 3, (i) => rec(i, { ts: `2026-02-05T10:00:${String(i).padStart(2, "0")}+09:00` }));
    const asked: number[] = [];
    installTransport({
      listOutputFiles: async () => [file("2026-02-05_D1.events.jsonl", "events", "2026-02-05")],
      readJsonl: async (_n: string, offset: number) => (asked.push(offset), serve(offset)),
    });
    render(<HistoryPanel limit={10} />);
    await screen.findByRole("combobox", { name: "営業日" });
    load();
    await rowCount(10);
    expect(asked).toEqual([0, 30, 60, 90]);
    expect(screen.getByText("古い行は読み込んでいません")).toHaveClass("text-amber-400");
    // Newest first: line 11 is the newest read, lines 0 and 1 were cut.
    expect(screen.getAllByRole("listitem")[0]).toHaveTextContent("列車 11");
    const more = screen.getByRole("button", { name: "続きを読む" });
    expect(more).toHaveAttribute("title", "10 行まで続きを読みます。上限を超えた分は古い行から落とします");
    fireEvent.click(more);
    expect(await screen.findByText("列車 23", { exact: false })).toBeInTheDocument();
    expect(asked.slice(4)).toEqual([120, 150, 180, 210]);
    expect(screen.getByText("古い行は読み込んでいません")).toBeInTheDocument();
    await rowCount(10);
  });

  it("止める keeps the rows read, shows the byte progress meanwhile, and 続きを読む goes on from there", async () => {
    const serve = linesFile(30, 10);
    let gate = deferred<void>();
    const asked: number[] = [];
    installTransport({
      listOutputFiles: async () => [file("2026-02-05_D1.events.jsonl", "events", "2026-02-05"), file("2026-02-05_D2.events.jsonl", "events", "2026-02-05", { channel: "D2" })],
      readJsonl: async (name: string, offset: number) => {
        asked.push(offset);
        if (offset === 100) await gate.promise;
        return name.includes("D2") ? { lines: [rec(99, { ch: "D2" })], next_offset: null } : serve(offset);
      },
    });
    await openPanel();
    load();
    expect(await screen.findByText("100 バイト")).toBeInTheDocument();
    expect(screen.getByRole("combobox", { name: "ログ" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "チャンネル" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "読み込む" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "止める" }));
    await act(async () => gate.resolve());
    await rowCount(10);
    gate = deferred();
    gate.resolve();
    fireEvent.click(screen.getByRole("button", { name: "続きを読む" }));
    await rowCount(31);
    expect(asked).toEqual([0, 100, 100, 200, 0]);
  });

  it("a failed read keeps the rows, shows the error and keeps the failing file and the later ones to go on with", async () => {
    const asked: string[] = [];
    let fail = true;
    installTransport({
      listOutputFiles: async () => ["D1", "D2", "D3"].map((c) => file(`2026-02-05_${c}.events.jsonl`, "events", "2026-02-05", { channel: c })),
      readJsonl: async (name: string, offset: number) => {
        asked.push(`${name.slice(11, 13)}@${offset}`);
        if (name.includes("D2") && offset === 10 && fail) throw new Error("ファイルを読めませんでした: No such file");
        return name.includes("D2") && offset === 0 ? { lines: [rec(1, { ch: "D2" })], next_offset: 10 } : { lines: [rec(2, { ch: name.slice(11, 13) })], next_offset: null };
      },
    });
    await openPanel();
    load();
    expect(await screen.findByText("読めませんでした: ファイルを読めませんでした: No such file")).toHaveClass("text-red-400");
    await rowCount(2);
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "続きを読む" }));
    await rowCount(4);
    expect(asked).toEqual(["D1@0", "D2@0", "D2@10", "D2@10", "D3@0"]);
    expect(screen.queryByText(/読めませんでした/)).toBeNull();
  });

  it("fallback texts without day choices", async () => {
    installTransport({ listOutputFiles: async () => Promise.reject(new Error("フォルダがありません")) });
    const { unmount } = render(<HistoryPanel />);
    expect(await screen.findByText("一覧を読めませんでした: フォルダがありません")).toBeInTheDocument();
    expect(screen.queryByRole("combobox", { name: "営業日" })).toBeNull();
    unmount();
    installTransport({ listOutputFiles: async () => [file("2026-02-05_stats.jsonl", "stats", "2026-02-05")] });
    render(<HistoryPanel />);
    expect(await screen.findByText("記録がありません")).toBeInTheDocument();
  });

  it("closing the panel aborts the load and drops its reply", async () => {
    const gate = deferred<{ lines: string[]; next_offset: null }>();
    const h = installTransport({
      listOutputFiles: async () => [file("2026-02-05_D1.events.jsonl", "events", "2026-02-05")],
      readJsonl: () => gate.promise,
    });
    const { unmount } = render(<HistoryPanel />);
    await screen.findByRole("combobox", { name: "営業日" });
    load();
    await screen.findByText("0 バイト");
    unmount();
    await act(async () => gate.resolve({ lines: [rec(1)], next_offset: null }));
    expect(h.t.readJsonl).toHaveBeenCalledTimes(1);
  });
});
