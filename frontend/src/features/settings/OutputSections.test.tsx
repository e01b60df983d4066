import { act, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { saveDisplayOption } from "../../lib/displayOption";
import type { AppConfig, RadioConfig } from "../../lib/transport";
import { appStore } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { localPrefs } from "../../stores/localPrefs";
import { deferred, installTransport } from "../../testing/fakeTransport";
import { DisplaySection, OutputSection, iqMegabytesPerMinute } from "./OutputSections";

let latest: AppConfig;

function Sections({ initial }: { initial: AppConfig }) {
  const [config, setConfig] = useState(initial);
  latest = config;
  return (
    <>
      <OutputSection config={config} onChange={setConfig} />
      <DisplaySection config={config} onChange={setConfig} />
    </>
  );
}

const rate = (sample_rate: number): RadioConfig => ({ id: `r${sample_rate}`, sample_rate, monitored: [] });
const withoutTcp = (): AppConfig => {
  const c = structuredClone(defaultConfig) as AppConfig;
  delete (c.output as Partial<AppConfig["output"]>).tcp;
  return c;
};

describe("output section", () => {
  it("shows the TCP defaults for a configuration without tcp and stores all five fields on the first edit", () => {
    installTransport();
    render(<Sections initial={withoutTcp()} />);
    expect(screen.getByRole("textbox", { name: "TCP の送り先ホスト" })).toHaveValue("127.0.0.1");
    expect(screen.getByRole("textbox", { name: "TCP の送り先ポート" })).toHaveValue("35263");
    expect(screen.getByRole("checkbox", { name: "TCP で送る" })).not.toBeChecked();
    fireEvent.change(screen.getByRole("textbox", { name: "TCP の送り先ポート" }), { target: { value: "70000" } });
    // The range is the server's to check on commit.
    expect(latest.output.tcp).toEqual({ enabled: false, host: "127.0.0.1", port: 70000, frames: true, events: true });
  });

  it.each<[number[], number | null]>([
    [[], null],
    [[1024000], 123],
    [[256000, 2048000], 246],
  ])("IQ size for receivers at %j: %s MB a minute", (rates, mb) => {
    installTransport();
    const c = { ...structuredClone(defaultConfig), radios: rates.map(rate) } as AppConfig;
    expect(iqMegabytesPerMinute(c)).toBe(mb);
    render(<Sections initial={c} />);
    if (mb === null) expect(screen.queryByText(/1 分あたり約/)).toBeNull();
    else expect(screen.getByText(`1 分あたり約 ${mb} MB`)).toBeInTheDocument();
  });

  it("offers the 24 boundary hours and shows the chosen one in the example", () => {
    installTransport();
    render(<Sections initial={structuredClone(defaultConfig) as AppConfig} />);
    const hour = screen.getByRole("combobox", { name: "日付の境界時刻" });
    expect(hour.querySelectorAll("option")).toHaveLength(24);
    fireEvent.change(hour, { target: { value: "0" } });
    expect(latest.output.day_boundary_hour).toBe(0);
    expect(screen.getByText("例: 2026-09-25_D1ch_データ波_基地局.frames.jsonl（0:00 で日付が変わる）")).toBeInTheDocument();
  });

  it("in a browser checks the folder on leaving the box, an empty one too, and drops an answer for older text", async () => {
    const asked: { path: string; d: ReturnType<typeof deferred<void>> }[] = [];
    installTransport({
      checkPath: (path: string, kind: string) => {
        expect(kind).toBe("dir");
        const d = deferred<void>();
        asked.push({ path, d });
        return d.promise;
      },
    });
    render(<Sections initial={structuredClone(defaultConfig) as AppConfig} />);
    const box = screen.getByRole("textbox", { name: "保存先フォルダ" });
    fireEvent.blur(box);
    await act(async () => asked[0].d.reject("パスを入力してください"));
    expect(screen.getByRole("alert")).toHaveTextContent("パスを入力してください");
    fireEvent.change(box, { target: { value: "/a" } });
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.blur(box);
    fireEvent.change(box, { target: { value: "/ab" } });
    await act(async () => asked[1].d.reject("フォルダではありません: /a"));
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.blur(box);
    await act(async () => asked[2].d.resolve());
    expect(screen.queryByRole("alert")).toBeNull();
    expect(latest.output.dir).toBe("/ab");
  });

  it("shows the running sink's state while sending is on", () => {
    installTransport();
    const c = structuredClone(defaultConfig) as AppConfig;
    c.output.tcp.enabled = true;
    render(<Sections initial={c} />);
    act(() => appStore.getState().onEvents([{ type: "tcp_sink_status", target: "127.0.0.1:35263", connected: false, last_error: null, dropped: 3 }]));
    expect(screen.getByText(/再接続待ち（つながっていません）/)).toBeInTheDocument();
    expect(screen.getByText("捨てた行 3")).toBeInTheDocument();
    act(() => appStore.getState().onEvents([{ type: "tcp_sink_status", target: "127.0.0.1:35263", connected: true, last_error: null, dropped: 0 }]));
    expect(screen.getByText("接続中 127.0.0.1:35263")).toBeInTheDocument();
  });
});

describe("display section", () => {
  it("edits the layout in the working copy and the log rows on this device at once", () => {
    installTransport();
    render(<Sections initial={structuredClone(defaultConfig) as AppConfig} />);
    fireEvent.click(screen.getByRole("radio", { name: "上り・下りをまとめる（2 列）" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "生フレームの列を表示する" }));
    expect(latest.display).toMatchObject({ frame_columns: "merged", show_frames: false });
    fireEvent.click(screen.getByRole("radio", { name: "2 行" }));
    expect(localPrefs.getState().logRows).toBe("two");
    expect(window.localStorage.getItem("orvek.log.rows")).toBe("two");
    expect(appStore.getState().config).toBe(defaultConfig);
  });
});

describe("saveDisplayOption", () => {
  it("shows the change before the save finishes, and a failed save puts the saved value back", async () => {
    const saved = deferred<void>();
    const save = vi.fn(() => saved.promise);
    const c = structuredClone(defaultConfig) as AppConfig;
    appStore.getState().setConfig(c);
    const get = () => appStore.getState().config;
    const done = saveDisplayOption(c, { frame_columns: "merged" }, save, appStore.getState().setConfig, get);
    const next = appStore.getState().config;
    expect(next.display).toEqual({ ...c.display, frame_columns: "merged" });
    expect(save).toHaveBeenCalledWith(next);
    expect(c.display.frame_columns).toBe("split");
    saved.reject("設定の保存に失敗: x");
    await expect(done).rejects.toBe("設定の保存に失敗: x");
    expect(appStore.getState().config.display).toEqual(c.display);
  });

  it("leaves a later change standing when an earlier save fails", async () => {
    const first = deferred<void>();
    const c = structuredClone(defaultConfig) as AppConfig;
    appStore.getState().setConfig(c);
    const get = () => appStore.getState().config;
    const set = appStore.getState().setConfig;
    const a = saveDisplayOption(c, { frame_columns: "merged", show_frames: false }, () => first.promise, set, get);
    await saveDisplayOption(get(), { show_frames: true }, async () => {}, set, get);
    first.reject(new Error("x"));
    await expect(a).rejects.toThrow("x");
    expect(appStore.getState().config.display).toMatchObject({ frame_columns: "split", show_frames: true });
  });
});
