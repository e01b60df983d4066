import { beforeEach, describe, expect, it } from "vitest";
import type { DataRecord, EngineEvent } from "../lib/transport";
import { appStore, resetAppStore } from "./appStore";
import {
  addDays,
  advanceReading,
  businessDay,
  currentBusinessDay,
  emptyReading,
  isTrainStale,
  rebuildReading,
  trainsByRecency,
  type Reading,
  type TrainEntry,
} from "./reading";

let seq = 0;
function rec(kind: string, ts: string, detail: unknown = {}, extra: Partial<DataRecord> = {}): DataRecord {
  return { ts, radio: "r1", ch: "d1", dir: "down", si: seq++, kind, summary: `${kind} ${ts}`, detail, ...extra } as DataRecord;
}
const at = (hms: string, day = "2024-05-02") => `${day}T${hms}.000+09:00`;
const run = (records: DataRecord[], start: Reading = emptyReading(), boundary = 3) =>
  advanceReading(start, records, boundary);

describe("business days", () => {
  it.each([
    ["2024-05-02T02:59:59.000+09:00", 3, "2024-05-01"],
    ["2024-05-02T03:00:00.000+09:00", 3, "2024-05-02"],
    ["2024-03-01T00:10:00.000+09:00", 3, "2024-02-29"],
    ["2024-01-01T01:00:00Z", 3, "2023-12-31"],
    // The offset is not applied: the written date and hour count.
    ["2024-05-02T23:30:00.000-05:00", 3, "2024-05-02"],
    ["2024-05-02T00:00:00.000+09:00", 0, "2024-05-02"],
  ])("%s with boundary %i is %s", (ts, h, day) => expect(businessDay(ts, h)).toBe(day));

  it.each([
    ["2024-03-01", -1, "2024-02-29"],
    ["2023-03-01", -1, "2023-02-28"],
    ["2024-12-31", 1, "2025-01-01"],
    ["2024-05-02", 0, "2024-05-02"],
  ])("addDays(%s, %i) is %s", (d, n, out) => expect(addDays(d, n)).toBe(out));

  it("today follows the local date and hour of now", () => {
    expect(currentBusinessDay(3, new Date(2024, 4, 2, 2, 59))).toBe("2024-05-01");
    expect(currentBusinessDay(3, new Date(2024, 4, 2, 3, 0))).toBe("2024-05-02");
    expect(currentBusinessDay(0, new Date(2024, 0, 1, 0, 0))).toBe("2024-01-01");
  });
});

describe("advancing the trackers", () => {
  it("empties both trackers at the first record of a later business day and then ignores the earlier day", () => {
    const old = [
      rec("registration", at("10:00:00"), { train_no: "100M" }),
      rec("notice", at("02:59:59", "2024-05-03"), { train_no: "100M", message_id: "a" }),
    ];
    let r = run(old);
    expect(r.readingDay).toBe("2024-05-02");
    expect([...r.trains.keys()]).toEqual(["100M"]);
    expect(r.trains.get("100M")!.count).toBe(2);
    expect(r.notices.length).toBe(1);

    r = run([rec("call", at("03:00:00", "2024-05-03"), { train_no: "200D" })], r);
    expect(r.readingDay).toBe("2024-05-03");
    expect([...r.trains.keys()]).toEqual(["200D"]);
    expect(r.notices).toEqual([]);

    const late = run([rec("call", at("11:00:00"), { train_no: "300M" }), rec("notice", at("12:00:00"), { message_id: "b" })], r);
    expect(late).toBe(r);
  });

  it("skips records whose time does not parse, even as the first record", () => {
    const r = run([rec("call", "yesterday", { train_no: "1" }), rec("call", "", { train_no: "2" })]);
    expect(r.readingDay).toBeNull();
    expect(r.trains.size).toBe(0);
  });

  it("keeps identity when nothing changed and the clock only moves forward", () => {
    const a = run([rec("clock", at("10:00:00"))]);
    expect(a.readingClockMs).toBe(Date.parse(at("10:00:00")));
    const b = run([rec("clock", at("09:00:00")), rec("sync", at("10:00:00"))], a);
    expect(b).toBe(a);
    const c = run([rec("clock", at("11:00:00"))], a);
    expect(c.trains).toBe(a.trains);
    expect(c.notices).toBe(a.notices);
    expect(c.readingClockMs).toBe(Date.parse(at("11:00:00")));
  });
});

describe("train tracker", () => {
  const reg = (detail: unknown, hms = "10:00:00") => rec("registration", at(hms), detail);

  it.each<[string, unknown, string | null, string | null]>([
    ["class label and formation", { class_label: "E233", formation: "T12", station: "東京" }, "E233 T12", "東京"],
    ["class label only", { class_label: "E233", formation: "" }, "E233", null],
    ["formation only", { formation: "T12" }, "T12", null],
    ["station object with name", { station: { station: "新宿", hex: "1A2B" } }, null, "新宿"],
    ["station object with hex only", { station: { station: "", hex: "1A2B" } }, null, "1A2B"],
    ["empty station text", { station: "" }, null, null],
    ["non-text fields", { class_label: 5, station: 7 }, null, null],
  ])("registration with %s", (_name, detail, car, station) => {
    const e = run([reg({ train_no: "1234M", ...(detail as object) })]).trains.get("1234M")!;
    expect(e.car).toBe(car);
    expect(e.station).toBe(station);
  });

  it("keeps car and station from the last registration that had them; other kinds never change them", () => {
    const e = run([
      reg({ train_no: "1M", class_label: "E233", station: "東京" }, "10:00:00"),
      reg({ train_no: "1M" }, "10:01:00"),
      rec("call", at("10:02:00"), { train_no: "1M", class_label: "X", station: "Y" }, { dir: "up" }),
      rec("call_radio", at("10:03:00"), { train_no: "1M" }, { dir: "up" }),
      rec("report_a", at("10:04:00"), { train_no: "1M" }, { dir: "none" }),
    ]).trains.get("1M")!;
    expect(e).toMatchObject({
      car: "E233",
      station: "東京",
      lastKind: "report_a",
      lastSummary: `report_a ${at("10:04:00")}`,
      lastTs: at("10:04:00"),
      count: 5,
      dirs: ["down", "up"],
    });
    expect(e.events.map((r) => r.kind)).toEqual(["report_a", "call_radio", "call", "registration", "registration"]);
  });

  it("takes only the train kinds with a non-empty train number in an object detail", () => {
    const r = run([
      rec("clock", at("10:00:00"), { train_no: "1M" }),
      rec("notice_fragment", at("10:00:01"), { train_no: "2M" }),
      rec("call", at("10:00:02"), { train_no: "" }),
      rec("call", at("10:00:03"), { train_no: 42 }),
      rec("call", at("10:00:04"), "not an object"),
      rec("call_setup", at("10:00:05"), { train_no: "3M" }),
    ]);
    expect([...r.trains.keys()]).toEqual(["3M"]);
  });

  it("caps a train's events at 500 while its count goes on", () => {
    const many = Array.from({ length: 520 }, (_, i) => rec("call", at(`10:${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}`), { train_no: "9" }));
    const e = run(many).trains.get("9")!;
    expect(e.count).toBe(520);
    expect(e.events.length).toBe(500);
    expect(e.events[0]).toBe(many[519]);
  });

  it("does not change an entry held by an earlier state", () => {
    const a = run([rec("call", at("10:00:00"), { train_no: "1" })]);
    const before = a.trains.get("1")!;
    const b = run([rec("call", at("10:01:00"), { train_no: "1" }, { dir: "up" })], a);
    expect(before.count).toBe(1);
    expect(before.events.length).toBe(1);
    expect(before.dirs).toEqual(["down"]);
    expect(b.trains.get("1")!.count).toBe(2);
  });

  it("orders by the newest record and dims at exactly one hour", () => {
    const r = run([
      rec("call", at("10:00:00"), { train_no: "1234" }),
      rec("call", at("09:00:00"), { train_no: "5" }),
      rec("call", at("11:00:00"), { train_no: "77" }),
    ]);
    expect(trainsByRecency(r.trains).map((e) => e.trainNo)).toEqual(["77", "1234", "5"]);
    // Numeric-looking numbers keep their order of first appearance in the map.
    expect([...r.trains.keys()]).toEqual(["1234", "5", "77"]);
    const e = { lastTs: at("10:00:00") } as TrainEntry;
    const t = Date.parse(at("10:00:00"));
    expect(isTrainStale(e, t + 3_600_000)).toBe(true);
    expect(isTrainStale(e, t + 3_599_999)).toBe(false);
  });
});

describe("train tracker and records no check confirmed", () => {
  // A B report read from its slot alone, as the decoder writes it: 5209M where 1209M was sent.
  const falseB = (hms: string, trainNo = "5209M") =>
    rec(
      "report_b",
      at(hms),
      {
        data_time: "2026-12-15T10:02:58+09:00",
        link_fec: { corrected_symbols: null, verified: false },
        linked_a: true,
        position_counter: 272720,
        reception: "unverified",
        train_no: trainNo,
      },
      { dir: "up", ch: "u1", summary: `${trainNo} 10:02:58 位置272.720km(未検証) (A連結) (未検証)` },
    );
  const checkedB = (hms: string, trainNo: string) =>
    rec("report_b", at(hms), { train_no: trainNo, link_fec: { verified: true } }, { dir: "up", ch: "u1" });

  it("makes no entry from an unverified record alone, of any train kind", () => {
    const start = run([rec("call", at("09:00:00"), { train_no: "1M" })]);
    const r = run(
      [falseB("10:00:00"), rec("notice", at("10:00:01"), { train_no: "2M", reception: "unverified", message_id: "n" })],
      start,
    );
    expect([...r.trains.keys()]).toEqual(["1M"]);
    expect(r.trains).toBe(start.trains);
    expect(r.notices.length).toBe(1);  // the notices panel still lists it
  });

  it("lets an unverified record join a train that a checked record made, marked in its summary", () => {
    const r = run([falseB("10:00:00", "1209M"), checkedB("10:00:05", "1209M"), falseB("10:00:10", "1209M")]);
    const e = r.trains.get("1209M")!;
    // The first came before any check named the train; the last joins it.
    expect(e.count).toBe(2);
    expect(e.lastSummary).toMatch(/ \(未検証\)$/);
    expect(e.events.map((x) => x.ts)).toEqual([at("10:00:10"), at("10:00:05")]);
  });

  it("seeds from today's file by the same rule", () => {
    const fromFile = [falseB("10:00:00"), checkedB("10:00:05", "1209M"), falseB("10:00:06", "1209M")];
    const r = rebuildReading(emptyReading(), fromFile, 3);
    expect([...r.trains.keys()]).toEqual(["1209M"]);
    expect(r.trains.get("1209M")!.count).toBe(2);
  });
});

describe("notice tracker", () => {
  const notice = (id: unknown, hms: string, complete: boolean, reception: string, kind = "notice") =>
    rec(kind, at(hms), { message_id: id, complete, reception, title: `${String(id)} ${hms}` });

  it("keeps a complete verified notice against a later fragment, and lets a complete one replace a partial one", () => {
    const whole = notice("m1", "10:00:00", true, "verified");
    let r = run([whole, notice("m1", "10:01:00", false, "partial", "notice_fragment")]);
    expect(r.notices).toEqual([whole]);

    const part = notice("m2", "10:02:00", false, "partial", "notice_fragment");
    const other = notice("m3", "10:03:00", false, "unverified");
    const done = notice("m2", "10:04:00", true, "verified");
    r = run([part, other, done], r);
    expect(r.notices).toEqual([done, other, whole]);
    // A complete but unverified one does not hold against a newer one either.
    const unverified = notice("m4", "10:05:00", true, "checksum_failed");
    const newer = notice("m4", "10:06:00", false, "partial");
    expect(run([unverified, newer]).notices).toEqual([newer]);
  });

  it("keeps the text id \"7\" and the number 7 apart, and records without an id all stay", () => {
    const a = notice("7", "10:00:00", false, "partial");
    const b = notice(7, "10:01:00", false, "partial");
    const c = rec("notice", at("10:02:00"), { title: "no id" });
    const d = rec("notice", at("10:03:00"), { title: "no id" });
    expect(run([a, b, c, d]).notices).toEqual([d, c, b, a]);
  });

  it("keeps at most 1000 notices, newest first", () => {
    const list = Array.from({ length: 1005 }, (_, i) => rec("notice", at("10:00:00"), { message_id: i }));
    const r = run(list);
    expect(r.notices.length).toBe(1000);
    expect(r.notices[0]).toBe(list[1004]);
    expect(r.notices[999]).toBe(list[5]);
  });
});

describe("seeding", () => {
  it("counts a record that came live and is read again from the file once, and merges in time order", () => {
    const live = rec("call", at("10:05:00"), { train_no: "1M" });
    let r = run([live]);
    const fromFile = [
      rec("registration", at("10:00:00"), { train_no: "1M", class_label: "E233" }),
      { ...live, detail: { ...(live.detail as object) } } as DataRecord,
      rec("notice", at("10:06:00"), { train_no: "1M", message_id: 5 }),
      rec("call", "garbage", { train_no: "2M" }),
    ];
    r = rebuildReading(r, fromFile, 3);
    const e = r.trains.get("1M")!;
    expect(e.count).toBe(3);
    expect(e.car).toBe("E233");
    expect(e.events.map((x) => x.kind)).toEqual(["notice", "call", "registration"]);
    expect(r.notices.length).toBe(1);
    expect(r.trains.has("2M")).toBe(false);
    // Seeding the same file again changes nothing in the counts.
    const again = rebuildReading(r, fromFile, 3);
    expect(again.trains.get("1M")!.count).toBe(3);
    expect(again.notices.length).toBe(1);
  });

  it("keeps the two calls that one word carries for two trains apart", () => {
    const word = { radio: "r1", ch: "d1", dir: "down", si: 4314, kind: "call", ts: at("10:00:00") };
    const a = { ...word, summary: "ch05 通番17 1234M 先頭運転台", detail: { train_no: "1234M" } } as DataRecord;
    const b = { ...word, summary: "ch07 通番18 567M 後部運転台", detail: { train_no: "567M" } } as DataRecord;
    const r = rebuildReading(run([a]), [{ ...a }, b], 3);
    expect(r.trains.get("1234M")!.count).toBe(1);
    expect(r.trains.get("567M")!.count).toBe(1);
  });

  it("keeps the current business day: a file of an earlier day seeds nothing", () => {
    const r = run([rec("call", at("10:00:00", "2024-05-03"), { train_no: "1" })]);
    const seeded = rebuildReading(r, [rec("call", at("10:00:00"), { train_no: "old" })], 3);
    expect([...seeded.trains.keys()]).toEqual(["1"]);
  });
});

describe("the store", () => {
  beforeEach(() => resetAppStore());
  const data = (r: DataRecord): EngineEvent => ({ type: "data", channel_id: r.ch, rec: r });

  it("tracks while paused, though the live list stays frozen", () => {
    appStore.getState().setPaused(true);
    const r = rec("call", at("10:00:00"), { train_no: "1M" });
    appStore.getState().onEvents([data(r)]);
    const s = appStore.getState();
    expect(s.events).toEqual([]);
    expect(s.counts.d1.events).toBe(1);
    expect(s.trains.get("1M")!.events).toEqual([r]);
  });

  it("uses the configured boundary hour", () => {
    appStore.getState().setConfig({ ...appStore.getState().config, output: { ...appStore.getState().config.output, day_boundary_hour: 0 } });
    appStore.getState().onEvents([data(rec("call", at("02:00:00"), { train_no: "1" }))]);
    expect(appStore.getState().readingDay).toBe("2024-05-02");
  });

  it("leaves the tracker members alone on a batch without tracked records", () => {
    const before = appStore.getState();
    appStore.getState().onEvents([{ type: "process_stats", cpu_percent: 1, cores: 2 } as EngineEvent]);
    const after = appStore.getState();
    expect(after.trains).toBe(before.trains);
    expect(after.notices).toBe(before.notices);
  });

  it("seeds through its action", () => {
    appStore.getState().seedReading([rec("notice", at("10:00:00"), { message_id: "x" })]);
    expect(appStore.getState().notices.length).toBe(1);
    expect(appStore.getState().readingDay).toBe("2024-05-02");
  });
});
