import { describe, expect, it } from "vitest";
import { addRow, bodyToSend, editRow, newChannelId, removeRow, renameMap, rowsOf, sentHz, type Row } from "./channelRows";

// Draws the given numbers in turn.
const script = (...rs: number[]) => {
  let i = 0;
  return () => rs[i++ % rs.length];
};
// Eight draws picking "a".."h" or, with 0.999, the last character.
const drawsOf = (id: string) => [...id.slice(1)].map((ch) => "abcdefghijklmnopqrstuvwxyz0123456789".indexOf(ch) / 36);

const plan = () =>
  rowsOf([
    { id: "d1", name: "下り", freq_hz: 158125000, direction: "down", kind: "data", group: "A", pair: "u1" },
    { id: "v1", name: "音声", freq_hz: 157875000, direction: "down", kind: "voice", group: "A" },
    { id: "u1", name: "上り", freq_hz: 158375000, direction: "up", kind: "data", group: "A", pair: "d1" },
  ]);
const starts = new Set(["d1", "v1", "u1"]);
const ids = (rows: Row[]) => rows.map((r) => r.ch.id);

describe("new channel ids", () => {
  it("are c and eight of the 36 characters, the top of the range kept inside", () => {
    expect(newChannelId(new Set(), script(0))).toBe("caaaaaaaa");
    expect(newChannelId(new Set(), script(0.9999999))).toBe("c99999999");
    expect(newChannelId(new Set(), script(...drawsOf("cz0k3m9qa")))).toBe("cz0k3m9qa");
  });

  it("are drawn again until they collide with no starting id and no current row", () => {
    const random = script(...drawsOf("caaaaaaaa"), ...drawsOf("cbbbbbbbb"), ...drawsOf("ccccccccc"));
    expect(newChannelId(new Set(["caaaaaaaa", "cbbbbbbbb"]), random)).toBe("ccccccccc");
    // A removed channel's id stays taken: the receivers may still monitor it.
    const rows = addRow(removeRow(rowsOf([{ id: "caaaaaaaa", freq_hz: 1 }]), 0), new Set(["caaaaaaaa"]), 9, script(...drawsOf("caaaaaaaa"), ...drawsOf("cdddddddd")));
    expect(rows[0]).toMatchObject({ key: 9, start: null, ch: { id: "cdddddddd", name: "", freq_hz: 0, direction: "down", kind: "data", pair: null, group: "" } });
  });
});

describe("editing rows", () => {
  it.each([
    ["name", { name: "改名" }, false],
    ["group", { group: "B" }, false],
    ["pair", { pair: null }, false],
    ["the same frequency again", { freq_hz: 158125000 }, false],
    ["frequency", { freq_hz: 158150000 }, true],
    ["kind", { kind: "common" as const }, true],
    ["direction", { direction: "up" as const }, true],
  ])("a change of %s renews the id: %s", (_, patch, renews) => {
    const rows = editRow(plan(), 0, patch, starts, script(0));
    expect(rows[0].ch).toMatchObject(patch);
    expect(rows[0].ch.id).toBe(renews ? "caaaaaaaa" : "d1");
    // The row paired with it follows the new id.
    expect(rows[2].ch.pair).toBe(renews ? "caaaaaaaa" : "d1");
    expect(renameMap(rows)).toEqual(renews ? { d1: "caaaaaaaa" } : {});
  });

  it("renews an id once: further changes keep it, and rows added in the editor keep theirs", () => {
    let rows = editRow(plan(), 0, { freq_hz: 158150000 }, starts, script(0));
    rows = editRow(rows, 0, { kind: "voice" }, starts, script(0.5));
    expect(ids(rows)).toEqual(["caaaaaaaa", "v1", "u1"]);
    rows = addRow(rows, starts, 3, script(...drawsOf("cbbbbbbbb")));
    rows = editRow(rows, 3, { freq_hz: 158500000 }, starts, script(0.5));
    expect(ids(rows)).toEqual(["caaaaaaaa", "v1", "u1", "cbbbbbbbb"]);
    expect(renameMap(rows)).toEqual({ d1: "caaaaaaaa" });
  });

  it("removing a row clears the pairs to it and keeps the stable keys of the others", () => {
    const rows = removeRow(plan(), 0);
    expect(ids(rows)).toEqual(["v1", "u1"]);
    expect(rows[1].ch.pair).toBeNull();
    expect(rows.map((r) => r.key)).toEqual([1, 2]);
  });
});

describe("numbers as they are sent", () => {
  it.each([
    [158125000, 158125000],
    [0, 0],
    [-1, 0],
    [-158000000, 0],
    [158000000.5, 0],
    [Number.NaN, 0],
    [100_000_000_000, 100_000_000_000],
    [200_000_000_000, 100_000_000_001],
    [1e21, 100_000_000_001],
  ])("%d goes as %d", (typed, sent) => {
    expect(sentHz(typed)).toBe(sent);
  });

  it("sends label and tables as typed and every row's frequency sanitised", () => {
    const rows = editRow(plan(), 1, { freq_hz: -5 }, starts, script(0));
    const body = bodyToSend(" 東京 ", 200_000_000_000, "", rows);
    expect(body).toMatchObject({ label: " 東京 ", center_hz: 100_000_000_001, tables: "" });
    expect(body.channels.map((c) => c.freq_hz)).toEqual([158125000, 0, 158375000]);
    expect(body.channels[0]).toEqual({ id: "d1", name: "下り", freq_hz: 158125000, direction: "down", kind: "data", pair: "u1", group: "A" });
  });
});
