import { describe, expect, it } from "vitest";
import type { AppConfig, Preset } from "../lib/transport";
import { allChannels } from "../lib/view";
import { appStore } from "./appStore";
import { defaultConfig } from "./defaultConfig";
import { applyRenames, detachPreset, presetsLosingChannels, pruneMonitored } from "./presetMaintenance";

const preset = (id: string, ids: string[]): Preset => ({
  id,
  label: id,
  center_hz: 0,
  channels: ids.map((c) => ({ id: c, freq_hz: 0 })),
});

const config = {
  ...defaultConfig,
  radios: [
    { id: "r1", preset: "a", monitored: ["c1", "c2"] },
    { id: "r2", preset: "b", monitored: ["c3"] },
    { id: "r3", preset: "gone", monitored: ["z"] },
  ],
} as AppConfig;

describe("keeping receivers in line with the presets", () => {
  it("returns the same configuration when nothing changes", () => {
    const presets = [preset("a", ["c1", "c2"]), preset("b", ["c3"])];
    expect(detachPreset(config, "none")).toBe(config);
    expect(applyRenames(config, null)).toBe(config);
    expect(applyRenames(config, { preset: "b", ids: { c1: "x" } })).toBe(config);
    expect(pruneMonitored(config, presets)).toBe(config);
    expect(presetsLosingChannels(config, presets)).toEqual([]);
  });

  it("detaches, renames and prunes", () => {
    expect(detachPreset(config, "a").radios[0]).toMatchObject({ preset: null, monitored: [] });
    expect(applyRenames(config, { preset: "a", ids: { c2: "c9" } }).radios[0].monitored).toEqual(["c1", "c9"]);
    const fewer = [preset("a", ["c1"]), preset("b", ["c3"])];
    expect(presetsLosingChannels(config, fewer)).toEqual(["a"]);
    const pruned = pruneMonitored(config, fewer);
    expect(pruned.radios.map((r) => r.monitored)).toEqual([["c1"], ["c3"], ["z"]]);
    expect(pruned.radios[1]).toBe(config.radios[1]);
  });

  it("presetsChanged applies all three in order and toasts skipped files", () => {
    appStore.getState().setConfig(config);
    appStore.getState().presetsChanged(
      { presets: [preset("a", ["c1", "c9"]), preset("b", [])], skipped: [{ file: "x.toml", reason: "壊れている" }] },
      "b",
      { preset: "a", ids: { c2: "c9" } },
    );
    const s = appStore.getState();
    expect(s.config.radios.map((r) => [r.preset, r.monitored])).toEqual([
      ["a", ["c1", "c9"]],
      [null, []],
      ["gone", ["z"]],
    ]);
    expect(s.toasts.map((t) => t.text)).toEqual(["自分用のプリセット x.toml を読めませんでした: 壊れている"]);
  });

  it("lists every receiver's channels once, the first occurrence winning", () => {
    const a = preset("a", ["c1", "c2"]);
    const b = { ...preset("b", ["c2", "c3"]) };
    b.channels[0] = { id: "c2", freq_hz: 5 };
    const chans = allChannels(config, [a, b]);
    expect(chans.map((c) => c.id)).toEqual(["c1", "c2", "c3"]);
    expect(chans[1].freq_hz).toBe(0);
  });
});
