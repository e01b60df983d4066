import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { DataRecord, EngineEvent } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import TrainsPanel, { filterTrains } from "./TrainsPanel";
import type { TrainEntry } from "../../stores/reading";

let seq = 0;
const ts = (hms: string, ms = "000", day = "2024-05-02") => `${day}T${hms}.${ms}+09:00`;
function rec(kind: string, t: string, detail: Record<string, unknown>, dir = "down"): DataRecord {
  return { ts: t, radio: "r1", ch: "d1", dir, si: seq++, kind, summary: `${kind}-${seq}`, detail };
}
const feed = (...records: DataRecord[]) =>
  act(() => appStore.getState().onEvents(records.map((r): EngineEvent => ({ type: "data", channel_id: r.ch, rec: r }))));

// jsdom lays nothing out: the scroll boxes get a height of 20 rows.
const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
beforeAll(() => {
  Object.defineProperty(Element.prototype, "clientHeight", {
    configurable: true,
    get(this: HTMLElement) {
      return this.dataset?.testid === "trains-scroll" || this.dataset?.testid === "log-scroll" ? 400 : 0;
    },
  });
});
afterAll(() => Object.defineProperty(Element.prototype, "clientHeight", clientHeight));

const trainList = () => screen.getByRole("list", { name: "列車の一覧" });
const trainRows = () => within(trainList()).queryAllByRole("listitem");
const rowOf = (no: string) => trainRows().find((r) => r.textContent!.includes(no))!;

describe("filtering trains", () => {
  const list = ["1234M", "5678D", "m99"].map((trainNo) => ({ trainNo }) as TrainEntry);
  it.each([
    ["", ["1234M", "5678D", "m99"]],
    ["m", ["1234M", "m99"]],
    ["  m  ", ["1234M", "m99"]],
    ["34", ["1234M"]],
    ["x", []],
  ])("filter %j keeps %j", (f, out) => expect(filterTrains(list, f).map((e) => e.trainNo)).toEqual(out));
});

describe("the trains panel", () => {
  it("lists trains newest first with car, station, last event and count, and filters by number", () => {
    render(<TrainsPanel />);
    feed(
      rec("registration", ts("10:00:00"), { train_no: "1234M", class_label: "E233", formation: "T12", station: { station: "", hex: "0A1F" } }),
      rec("call", ts("10:01:00"), { train_no: "5678D" }, "up"),
      rec("call_radio", ts("10:02:00"), { train_no: "1234M" }, "up"),
    );
    expect(trainRows().map((r) => r.textContent!.match(/\d{4}[MD]/)![0])).toEqual(["1234M", "5678D"]);
    const first = rowOf("1234M");
    expect(first).toHaveTextContent("10:02:00");
    expect(first).toHaveTextContent("E233 T12");
    expect(first).toHaveTextContent("0A1F");
    expect(first).toHaveTextContent("call_radio");
    expect(first.textContent!.endsWith("2")).toBe(true);
    expect(first).toHaveAttribute("title", "1234M の出来事を下に並べます");
    expect(screen.getByText("2 列車")).toBeInTheDocument();

    fireEvent.change(screen.getByRole("searchbox", { name: "列車番号" }), { target: { value: " m " } });
    expect(trainRows().length).toBe(1);
    expect(screen.getByText("1 列車")).toBeInTheDocument();
  });

  it("dims a train whose last record is one hour older than the newest, not one millisecond less", () => {
    render(<TrainsPanel />);
    feed(
      rec("call", ts("09:00:00", "000"), { train_no: "OLD" }),
      rec("call", ts("09:00:00", "001"), { train_no: "YOUNG" }),
      rec("call", ts("10:00:00", "000"), { train_no: "NOW" }),
    );
    expect(rowOf("OLD")).toHaveClass("opacity-45");
    expect(rowOf("YOUNG")).not.toHaveClass("opacity-45");
    expect(rowOf("NOW")).not.toHaveClass("opacity-45");
  });

  it("opens a train's events below; deleting them all there keeps the train and its count", () => {
    render(<TrainsPanel />);
    const recs = [
      rec("registration", ts("10:00:00"), { train_no: "1234M" }),
      rec("call", ts("10:01:00"), { train_no: "1234M" }),
      rec("call", ts("10:02:00"), { train_no: "9D" }),
    ];
    feed(...recs);
    fireEvent.click(rowOf("1234M"));
    expect(rowOf("1234M")).toHaveAttribute("aria-selected", "true");
    const lower = screen.getByRole("region", { name: /^1234M/ });
    expect(within(lower).getAllByRole("listitem").length).toBe(2);

    // A click in the lower list selects the record for the detail panel.
    fireEvent.click(within(lower).getAllByRole("listitem")[0]);
    expect(appStore.getState().selectedEvent).toBe(recs[1]);

    const del = within(lower).getByRole("button", { name: "すべて削除" });
    fireEvent.click(del);
    fireEvent.click(within(lower).getByRole("button", { name: "2 行を削除" }));
    expect(within(lower).queryAllByRole("listitem").length).toBe(0);
    expect(rowOf("1234M").textContent!.endsWith("2")).toBe(true);
    expect(appStore.getState().trains.get("1234M")!.events.length).toBe(2);

    // Hidden records stay hidden; new ones of the train show.
    feed(rec("call_setup", ts("10:03:00"), { train_no: "1234M" }));
    expect(within(lower).getAllByRole("listitem").length).toBe(1);
    expect(rowOf("1234M").textContent!.endsWith("3")).toBe(true);
  });

  it("closes the chosen train's list when a new business day empties the map", () => {
    render(<TrainsPanel />);
    feed(rec("call", ts("10:00:00"), { train_no: "1234M" }));
    fireEvent.click(rowOf("1234M"));
    expect(screen.getByRole("region", { name: /^1234M/ })).toBeInTheDocument();
    feed(rec("call", ts("03:00:00", "000", "2024-05-03"), { train_no: "77" }));
    expect(screen.queryByRole("region", { name: /^1234M/ })).toBeNull();
    expect(trainRows().length).toBe(1);
  });
});
