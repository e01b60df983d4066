import { act, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { DataRecord, EngineEvent } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import NoticesPanel, { issueTime, missingLines, noticeKey, receptionBadge } from "./NoticesPanel";

let seq = 0;
function notice(detail: Record<string, unknown>, hms = "10:00:00", kind = "notice"): DataRecord {
  return { ts: `2024-05-02T${hms}.000+09:00`, radio: "r1", ch: "d1", dir: "down", si: seq++, kind, summary: "通告", detail };
}
const feed = (...records: DataRecord[]) =>
  act(() => appStore.getState().onEvents(records.map((r): EngineEvent => ({ type: "data", channel_id: r.ch, rec: r }))));

describe("notice fields", () => {
  it.each<[unknown, string]>([
    ["202602041049", "02/04 10:49"],
    ["20260204104906", "02/04 10:49"],
    [202602041049, "02/04 10:49"],
    ["2026-02-04", "2026-02-04"],
    ["2026020410", "2026020410"],
    ["2026020410490", "2026020410490"],
    [null, ""],
    [true, ""],
  ])("issued_at %j reads %j", (v, out) => expect(issueTime(v)).toBe(out));

  it("gives one line per usable missing part, in order", () => {
    expect(missingLines([2, { group: 1, part: 3 }, { part: 4 }, { group: 1 }, "5", null])).toEqual([
      "第 2 部が欠けています",
      "第 1 群の第 3 部が欠けています",
      "第 4 部が欠けています",
    ]);
    expect(missingLines("2")).toEqual([]);
  });

  it.each([
    ["verified", "検証済み"],
    ["partial", "一部欠け"],
    ["checksum_failed", "検査不一致"],
    ["unverified", "未検証"],
    ["complete", "不明"],
    ["toString", "不明"],
    [undefined, "不明"],
  ])("reception %j shows %s", (r, text) => expect(receptionBadge(r)[0]).toBe(text));

  it("keys text and numeric message ids apart, and falls back to time and channel", () => {
    expect(noticeKey(notice({ message_id: "7" }))).toBe("s:7");
    expect(noticeKey(notice({ message_id: 7 }))).toBe("n:7");
    expect(noticeKey(notice({}, "10:00:00"))).toBe("t:2024-05-02T10:00:00.000+09:00|d1");
  });
});

describe("the notices panel", () => {
  it("lists notices newest first with their fields and opens the body with the missing parts on a press", () => {
    render(<NoticesPanel />);
    const a = notice({ message_id: 1, issued_at: "202602041049", notice_number: 12, title: "徐行", issuer: "指令", from_station: "東京", to_station: "品川", train_no: "1234M", reception: "partial", body_text: "", text: "本文  二行\n目", missing_parts: [2, { group: 1, part: 3 }] });
    const b = notice({ message_id: "x", title: "運休", reception: "verified", body_text: "別の本文" }, "10:01:00");
    feed(a, b);
    const rows = screen.getAllByRole("button");
    expect(rows.map((r) => r.textContent)).toEqual([expect.stringContaining("運休"), expect.stringContaining("徐行")]);
    expect(rows[1]).toHaveTextContent("02/04 10:49");
    expect(rows[1]).toHaveTextContent("東京 → 品川");
    expect(rows[1]).toHaveTextContent("1234M");
    expect(rows[1]).toHaveTextContent("一部欠け");
    expect(rows[0]).not.toHaveTextContent("→");
    expect(screen.getByText("2 件")).toBeInTheDocument();

    expect(rows[1]).toHaveAttribute("aria-expanded", "false");
    fireEvent.click(rows[1]);
    expect(rows[1]).toHaveAttribute("aria-expanded", "true");
    expect(appStore.getState().selectedEvent).toBe(a);
    // text stands in for an empty body_text, its white space kept.
    expect(screen.getByText((_, el) => el?.textContent === "本文  二行\n目" && el.tagName === "DIV")).toHaveClass("whitespace-pre-wrap");
    expect(screen.getByText("第 2 部が欠けています")).toBeInTheDocument();
    expect(screen.getByText("第 1 群の第 3 部が欠けています")).toBeInTheDocument();
    fireEvent.click(rows[1]);
    expect(rows[1]).toHaveAttribute("aria-expanded", "false");
  });

  it("keeps a replaced notice open under its id", () => {
    render(<NoticesPanel />);
    feed(notice({ message_id: "m", complete: false, reception: "partial", body_text: "前半" }, "10:00:00", "notice_fragment"));
    fireEvent.click(screen.getByRole("button"));
    feed(notice({ message_id: "m", complete: true, reception: "verified", body_text: "全文" }, "10:01:00"));
    expect(screen.getAllByRole("button").length).toBe(1);
    expect(screen.getByRole("button")).toHaveAttribute("aria-expanded", "true");
    expect(screen.getByText("全文")).toBeInTheDocument();
    expect(screen.getByText("検証済み")).toBeInTheDocument();
  });
});
