import { useEffect, useMemo } from "react";
import { liveStats } from "../../lib/liveStats";
import type { Preset, RadioConfig } from "../../lib/transport";
import { inCaptureWindow, presetChannels } from "../../lib/view";
import type { Marker } from "../../lib/waterfall";
import { useApp } from "../../stores/appStore";
import { WaterfallView } from "./waterfall/WaterfallView";
import { toggleMonitored } from "../../stores/monitoring";
import { RadiosList } from "./RadiosList";

export function radioMarkers(radio: RadioConfig, presets: readonly Preset[]): Marker[] {
  return presetChannels(radio, presets)
    .filter((c) => inCaptureWindow(c, radio.center_hz ?? 0, radio.sample_rate ?? 0))
    .map((c) => ({
      id: c.id,
      freqHz: c.freq_hz,
      label: String(c.group ?? c.id),
      name: c.name ?? c.id,
      dir: c.direction ?? "down",
      active: radio.monitored.includes(c.id),
      voice: false,
    }));
}

function RadioWaterfall({ radio, presets, dbRange }: { radio: RadioConfig; presets: Preset[]; dbRange: readonly [number, number] }) {
  const markers = useMemo(() => radioMarkers(radio, presets), [radio, presets]);
  return <WaterfallView radio={radio} dbRange={dbRange} markers={markers} onMarkerClick={(id) => toggleMonitored(radio.id, id)} />;
}

export function ReceptionPanel() {
  const radios = useApp((s) => s.config.radios);
  const presets = useApp((s) => s.presets);
  const dbRange = useApp((s) => s.config.display.waterfall_db);
  return (
    <section aria-label="受信" className="flex flex-col gap-3">
      {radios.length === 0 ? (
        <p className="text-neutral-400">無線機がありません。「⚙ 設定」で無線機を追加してください。</p>
      ) : (
        radios.map((r) => <RadioWaterfall key={r.id} radio={r} presets={presets} dbRange={dbRange} />)
      )}
      <RadiosList />
    </section>
  );
}

// Until the window shell does it: every receiver's monitored channels are the ones whose signal is measured.
export function useLiveTargets(): void {
  const radios = useApp((s) => s.config.radios);
  const presets = useApp((s) => s.presets);
  useEffect(() => {
    for (const r of radios) {
      const channels = presetChannels(r, presets);
      liveStats.setTargets(
        r.id,
        r.monitored.flatMap((id) => {
          const c = channels.find((x) => x.id === id);
          return c ? [{ id: c.id, freqHz: c.freq_hz }] : [];
        }),
      );
    }
  }, [radios, presets]);
}
