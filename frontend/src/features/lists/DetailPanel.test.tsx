import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DataRecord } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { DecodedPanel } from "./DecodedPanel";
import { DetailPanel } from "./DetailPanel";

function rec(detail: Record<string, unknown>, over: Partial<DataRecord> = {}): DataRecord {
  return { ts: "2026-12-15T08:00:01.250+09:00", radio: "r1", ch: "d1", dir: "down", kind: "notice", summary: "通告 運転見合わせ", detail, ...over };
}

function show(r: DataRecord) {
  act(() => appStore.getState().select(r));
  return render(<DetailPanel />);
}

// The value cell beside the label cell that reads `label`.
// The outermost one when nested lists use the label too.
function valueOf(label: string, nested = false): HTMLElement {
  const terms = screen.getAllByRole("term").filter((t) => t.textContent === label);
  if (!nested) expect(terms, label).toHaveLength(1);
  return terms[0].parentElement!.querySelector("dd")!;
}

describe("detail values", () => {
  it.each([
    ["a string value word under any key", { number: "missing" }, "番号", "欠落"],
    ["a plain string", { number: "abc" }, "番号", "abc"],
    ["an empty array", { ids: [] }, "有効な運行情報ID", "なし"],
    ["null", { refers_to: null }, "参照先の本文", "不明"],
    ["zero", { count: 0 }, "件数", "0"],
    ["false under busy", { busy: false }, "使用中", "いいえ"],
    ["true elsewhere", { complete: true }, "全語受信", "はい"],
    ["a matching checksum", { checksum_ok: true }, "チェックサム一致", "一致"],
    ["an array one below another", { missing_parts: [1, "partial"] }, "欠落パート", "1部分受信"],
  ])("%s", (_n, detail, label, text) => {
    show(rec(detail));
    expect(valueOf(label)).toHaveTextContent(new RegExp(`^${text}$`));
  });

  it("labels a key outside the vocabulary with itself; crc_ok false is a red mismatch", () => {
    show(rec({ lha: { original_size: 10, crc_ok: false } }));
    const term = screen.getAllByRole("term").find((t) => t.textContent === "crc_ok")!;
    expect(within(term).getByTitle("crc_ok")).toBeInTheDocument();
    const v = valueOf("crc_ok");
    expect(v).toHaveTextContent("不一致");
    expect(within(v).getByText("不一致")).toHaveClass("text-red-400");
    expect(valueOf("圧縮(LHA)").querySelector("dl")).not.toBeNull();
  });

  it("a label with help opens its tooltip on keyboard focus", () => {
    show(rec({ channel: 5 }));
    const term = within(screen.getByRole("term")).getByText("音声チャネル番号");
    act(() => term.focus());
    expect(screen.getByRole("tooltip")).toHaveTextContent("n番 = 352.53125MHz + n×6.25kHz。");
  });

  it("draws a valid run list in place of the body text", () => {
    show(
      rec({
        body_text: "強風…見合わせ",
        body_runs: [
          { text: "強風", quality: "verified" },
          { text: "…", quality: "missing" },
          { text: "見合わせ", quality: "unverified" },
        ],
      }),
    );
    expect(screen.queryByText("body_runs")).toBeNull();
    const body = valueOf("本文");
    expect(body).toHaveTextContent("強風…見合わせ");
    expect(within(body).getByTitle("欠落")).toHaveClass("text-red-400");
    expect(within(body).getByTitle("未検証")).toHaveClass("text-amber-300");
    expect(within(body).getByTitle("検証済み")).toHaveTextContent("強風");
  });

  it("a run whose quality is partial makes no run list", () => {
    show(rec({ body_text: "強風", body_runs: [{ text: "強風", quality: "partial" }] }));
    // The run's own "text" is labelled 本文 as well, inside the listed runs.
    expect(valueOf("本文", true)).toHaveTextContent(/^強風$/);
    expect(valueOf("本文", true).querySelector("[data-quality]")).toBeNull();
    const runs = valueOf("body_runs");
    expect(within(runs).getByText("部分受信")).toBeInTheDocument();
    expect(runs.querySelector("dl")).not.toBeNull();
  });

  it("keeps the record's own key order and holds the raw JSON", () => {
    show(rec({ zone: 3, cab: "leading_cab", address: "0000" }));
    expect(screen.getAllByRole("term").map((t) => t.textContent)).toEqual(["ゾーン", "運転台", "宛先"]);
    expect(valueOf("運転台")).toHaveTextContent("先頭運転台");
    expect(screen.getByText("生のJSON").closest("details")!.querySelector("pre")!.textContent).toBe(
      '{\n  "zone": 3,\n  "cab": "leading_cab",\n  "address": "0000"\n}',
    );
  });

  it("shows markup and script text off the air as text", () => {
    const bad = '<img src=x onerror="window.__pwned=1"><b>太</b>';
    show(rec({ text: bad }, { summary: `<script>window.__pwned=2</script>${bad}` }));
    expect(screen.getByTestId("detail-head")).toHaveTextContent(`<script>window.__pwned=2</script>${bad}`);
    expect(valueOf("本文")).toHaveTextContent(bad);
    expect(document.querySelector("img, script, b")).toBeNull();
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
  });
});

describe("detail header and selection", () => {
  it("asks for a selection while there is none", () => {
    render(<DetailPanel />);
    expect(screen.getByText("復号情報の行を選ぶと、ここに詳細が出ます")).toBeInTheDocument();
  });

  it.each([
    ["down", "2026-12-15T08:00:01.250+09:00", "↓ d1 08:00:01.250 notice — 通告 運転見合わせ"],
    ["up", "2026-12-15T08:00:01.250+09:00", "↑ d1 08:00:01.250 notice — 通告 運転見合わせ"],
    ["down", "2026-12-15T08:0", "↓ d1 08:0 notice — 通告 運転見合わせ"],
  ])("a %s record at %s reads %s", (dir, ts, head) => {
    show(rec({}, { dir, ts }));
    expect(screen.getByTestId("detail-head").textContent).toBe(head);
  });

  it("the close button and Escape clear the selection", () => {
    show(rec({}));
    const close = screen.getByRole("button", { name: "選択を外す" });
    expect(close).toHaveAttribute("title", "選択を外す（Esc）");
    fireEvent.click(close);
    expect(appStore.getState().selectedEvent).toBeNull();
    act(() => appStore.getState().select(rec({})));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(appStore.getState().selectedEvent).toBeNull();
    expect(screen.getByText("復号情報の行を選ぶと、ここに詳細が出ます")).toBeInTheDocument();
  });

  it("Escape already handled, or with a list's kind menu open, keeps the selection", () => {
    const r = rec({});
    act(() => appStore.setState({ events: [r] }));
    show(r);
    render(<DecodedPanel dir="down" />);
    const ev = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    ev.preventDefault();
    act(() => {
      document.body.dispatchEvent(ev);
    });
    expect(appStore.getState().selectedEvent).toBe(r);
    fireEvent.click(screen.getByRole("button", { name: "種別" }));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("group", { name: "種別" })).toBeNull();
    expect(appStore.getState().selectedEvent).toBe(r);
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(appStore.getState().selectedEvent).toBeNull();
  });
});
