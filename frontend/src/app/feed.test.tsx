import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createEventRouter } from "./eventFeed";
import { liveStats } from "../lib/liveStats";
import type { AppConfig, WaterfallEvent } from "../lib/transport";
import { appStore } from "../stores/appStore";
import { defaultConfig } from "../stores/defaultConfig";
import { installFakeCanvas } from "../testing/fakeCanvas";
import { installTransport } from "../testing/fakeTransport";
import { MainScreen } from "./MainScreen";
import { registerWaterfall } from "../features/reception/waterfall/routeWaterfall";

describe("live figures from the event feed", () => {
  it("measures a waterfall row before its view gets it, and takes rx_quality into the rates, bypassing the store", () => {
    const order: string[] = [];
    vi.spyOn(liveStats, "spectrum").mockImplementation(() => void order.push("measured"));
    const quality = vi.spyOn(liveStats, "quality").mockImplementation(() => {});
    const off = registerWaterfall("r1", () => order.push("drawn"));
    const batches = vi.fn();
    const route = createEventRouter(batches, { setTimeout: () => 0 });
    const row: WaterfallEvent = { type: "waterfall", radio_id: "r1", seq: 1, center_hz: 1, span_hz: 1, bins: [0] };
    route(row);
    route({ type: "rx_quality", radio_id: "r1", channels: [], input: null });
    off();
    expect(order).toEqual(["measured", "drawn"]);
    expect(quality).toHaveBeenCalledWith({ type: "rx_quality", radio_id: "r1", channels: [], input: null });
    expect(batches).not.toHaveBeenCalled();
  });

  it("has the main screen measure each receiver's monitored channels of its preset", () => {
    installFakeCanvas();
    installTransport();
    const targets = vi.spyOn(liveStats, "setTargets");
    appStore.getState().setPresets([
      { id: "p", label: "p", center_hz: 158_000_000, channels: [{ id: "d1", freq_hz: 158_125_000 }, { id: "u1", freq_hz: 158_375_000 }] },
    ]);
    appStore.getState().setConfig({
      ...defaultConfig,
      radios: [{ id: "r1", preset: "p", center_hz: 158_000_000, sample_rate: 2_048_000, monitored: ["u1", "gone"] }],
    } as AppConfig);
    render(<MainScreen />);
    expect(targets).toHaveBeenLastCalledWith("r1", [{ id: "u1", freqHz: 158_375_000 }]);
  });
});
