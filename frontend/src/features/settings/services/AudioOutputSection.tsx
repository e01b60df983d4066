import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import * as audioOutput from "../../../lib/audio";
import type { OutputDevice, OutputDeviceState } from "../../../lib/audio";
import { errorText, getTransport } from "../../../lib/transport";
import { appStore } from "../../../stores/appStore";
import { buttonClass, selectClass } from "../../../components/styles";

// What the section needs of the audio engine: the choice, its fallback, and a way to hear of changes.
export interface OutputDeviceControl {
  selectOutputDevice(device: OutputDevice | null): Promise<void>;
  outputDeviceState(): OutputDeviceState;
  onAudioChange(listener: () => void): () => void;
}

type DeviceList = { supported: boolean; devices: OutputDevice[] };

const DEFAULT_VALUE = "";

export function AudioOutputSection({ audio = audioOutput }: { audio?: OutputDeviceControl }) {
  const t = getTransport();
  const [list, setList] = useState<DeviceList | null>(null);
  const [selecting, setSelecting] = useState(false);
  const selectingRef = useRef(false);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => audio.onAudioChange(redraw), [audio]);

  const reload = useCallback(async () => {
    let next: DeviceList;
    try {
      const r = await t.audioOutputs();
      next = { supported: !!r?.supported, devices: Array.isArray(r?.devices) ? r.devices : [] };
    } catch {
      next = { supported: false, devices: [] };
    }
    if (mounted.current) setList(next);
  }, [t]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const choose = async (device: OutputDevice | null) => {
    if (selectingRef.current) return;
    selectingRef.current = true;
    setSelecting(true);
    try {
      await audio.selectOutputDevice(device);
    } catch (e) {
      appStore.getState().toast(`出力デバイスの切り替えに失敗: ${errorText(e)}`);
    } finally {
      selectingRef.current = false;
      if (mounted.current) setSelecting(false);
    }
  };

  const reconnect = async (device: OutputDevice) => {
    await reload();
    await choose(device);
  };

  const { selected, fallback } = audio.outputDeviceState();
  const missing = selected !== null && list !== null && !list.devices.some((d) => d.id === selected.id);

  return (
    <section aria-labelledby="settings-audio-output" className="flex flex-col gap-2">
      <h2 id="settings-audio-output" className="font-semibold">
        音声の出力
      </h2>
      <div className="text-neutral-400">音声を再生するデバイスを選びます。すぐに切り替わり、次の起動でも残ります。</div>
      {list && !list.supported && <div>この環境では出力デバイスを選べません。OS の既定のデバイスで再生します。</div>}
      {list?.supported && (
        <div className="flex flex-wrap items-center gap-2">
          <select
            aria-label="出力デバイス"
            className={selectClass}
            value={selected?.id ?? DEFAULT_VALUE}
            disabled={selecting}
            onChange={(e) => {
              const id = e.target.value;
              const device = id === DEFAULT_VALUE ? null : (list.devices.find((d) => d.id === id) ?? (selected?.id === id ? selected : null));
              void choose(device);
            }}
          >
            <option value={DEFAULT_VALUE}>OS の既定</option>
            {list.devices.map((d) => (
              <option key={d.id} value={d.id}>
                {d.name}
              </option>
            ))}
            {missing && <option value={selected.id}>{`${selected.name}（見つかりません）`}</option>}
          </select>
          <button type="button" className={buttonClass} disabled={selecting} onClick={() => void reload()}>
            再読み込み
          </button>
        </div>
      )}
      {fallback !== null && (
        <div className="flex flex-wrap items-center gap-2 text-amber-400">
          <span>{`OS の既定のデバイスで再生しています（${fallback}）`}</span>
          {selected && (
            <button type="button" className={buttonClass} disabled={selecting} onClick={() => void reconnect(selected)}>
              もう一度つなぐ
            </button>
          )}
        </div>
      )}
    </section>
  );
}
