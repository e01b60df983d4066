import { afterEach, describe, expect, it, vi } from "vitest";
import { localPrefs, logRowCount, onStorage, prefKeys, readPrefs } from "./localPrefs";

afterEach(() => {
  localStorage.clear();
  localPrefs.getState().reload();
});

describe("stored display choices", () => {
  it.each([
    [{}, { toolbarCollapsed: null, logRows: "auto", channelsMonitoredOnly: false, constellationView: "eq" }],
    [
      { [prefKeys.toolbarCollapsed]: "1", [prefKeys.logRows]: "two", [prefKeys.channelsMonitoredOnly]: "1", [prefKeys.constellationView]: "raw" },
      { toolbarCollapsed: true, logRows: "two", channelsMonitoredOnly: true, constellationView: "raw" },
    ],
    [
      { [prefKeys.toolbarCollapsed]: "0", [prefKeys.logRows]: "one", [prefKeys.channelsMonitoredOnly]: "0", [prefKeys.constellationView]: "eq" },
      { toolbarCollapsed: false, logRows: "one", channelsMonitoredOnly: false, constellationView: "eq" },
    ],
    [
      { [prefKeys.toolbarCollapsed]: "yes", [prefKeys.logRows]: "three", [prefKeys.channelsMonitoredOnly]: "true", [prefKeys.constellationView]: "RAW" },
      { toolbarCollapsed: null, logRows: "auto", channelsMonitoredOnly: false, constellationView: "eq" },
    ],
  ])("%j reads as %j", (stored, want) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(readPrefs()).toEqual(want);
  });

  it("a setter writes its key and updates the field at once", () => {
    const s = localPrefs.getState();
    s.setLogRows("two");
    s.setToolbarCollapsed(false);
    s.setChannelsMonitoredOnly(true);
    s.setConstellationView("raw");
    expect(localStorage.getItem("orvek.log.rows")).toBe("two");
    expect(localStorage.getItem("orvek.toolbar.collapsed")).toBe("0");
    expect(localStorage.getItem("orvek.channels.monitoredOnly")).toBe("1");
    expect(localStorage.getItem("orvek.constellation.view")).toBe("raw");
    expect(localPrefs.getState()).toMatchObject({ logRows: "two", toolbarCollapsed: false, channelsMonitoredOnly: true, constellationView: "raw" });
  });

  it("a storage that refuses keeps the choice for this page and reads defaults", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    localPrefs.getState().setLogRows("one");
    expect(localPrefs.getState().logRows).toBe("one");
    expect(readPrefs().logRows).toBe("auto");
  });

  it("another window's change of a watched key, or a cleared storage, reloads; other keys do not", () => {
    localStorage.setItem(prefKeys.logRows, "two");
    onStorage(new StorageEvent("storage", { key: "other" }));
    expect(localPrefs.getState().logRows).toBe("auto");
    window.dispatchEvent(new StorageEvent("storage", { key: prefKeys.logRows }));
    expect(localPrefs.getState().logRows).toBe("two");
    localStorage.clear();
    window.dispatchEvent(new StorageEvent("storage", { key: null }));
    expect(localPrefs.getState().logRows).toBe("auto");
  });
});

describe("lines per log row", () => {
  it.each([
    ["two", 1200, 2],
    ["one", 400, 1],
    ["auto", 639, 2],
    ["auto", 640, 1],
  ] as const)("%s at %i px gives %i", (rows, width, want) => {
    expect(logRowCount(rows, width)).toBe(want);
  });
});
