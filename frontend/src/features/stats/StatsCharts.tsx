// The three statistics charts. This module and uPlot load as their own chunk when the panel first has data.

import { useEffect, useMemo, useRef } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { measure } from "../../lib/timeline";
import { countOptions, rateOptions, type RateSeries } from "./chartOptions";
import { kindNames, type CountData, type RateData } from "./statsData";

// A uPlot chart that fills its container and follows its size; options change only with `key`.
function TimeChart({ make, data }: { make: (w: number, h: number) => uPlot.Options; data: uPlot.AlignedData }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const dataRef = useRef(data);
  dataRef.current = data;

  useEffect(() => {
    const el = box.current!;
    const size = () => {
      const legend = el.querySelector<HTMLElement>(".u-legend")?.offsetHeight ?? 0;
      return { width: Math.max(120, el.clientWidth), height: Math.max(80, el.clientHeight - legend) };
    };
    const first = size();
    const opts = make(first.width, first.height);
    // Each drawing shows as a "stats:draw" performance measure, for the speed tests.
    let drawStart = 0;
    opts.hooks = {
      drawClear: [() => void (drawStart = performance.now())],
      draw: [() => measure("stats:draw", drawStart)],
    };
    const u = new uPlot(opts, dataRef.current, el);
    plot.current = u;
    u.setSize(size());
    const ro = new ResizeObserver(() => u.setSize(size()));
    ro.observe(el);
    return () => {
      ro.disconnect();
      u.destroy();
      plot.current = null;
    };
  }, [make]);

  useEffect(() => {
    plot.current?.setData(data);
  }, [data]);

  return <div ref={box} className="min-h-0 flex-1 overflow-hidden" />;
}

export interface StatsChartsProps {
  rate: RateData;
  counts: CountData;
  series: RateSeries[];
}

export default function StatsCharts({ rate, counts, series }: StatsChartsProps) {
  // Rebuilt only when the kinds or the channels change, not on each refresh.
  const seriesKey = JSON.stringify(series);
  const makeRate = useMemo(() => (w: number, h: number) => rateOptions(JSON.parse(seriesKey) as RateSeries[], w, h), [seriesKey]);
  const makeFrames = useMemo(() => (w: number, h: number) => countOptions("枠数", "#3987e5", w, h), []);
  const makeEvents = useMemo(() => (w: number, h: number) => countOptions("復号数", "#d95926", w, h), []);
  const rateData = useMemo(() => [rate.xs, ...rate.values] as uPlot.AlignedData, [rate]);
  const framesData = useMemo(() => [counts.xs, counts.frames] as uPlot.AlignedData, [counts]);
  const eventsData = useMemo(() => [counts.xs, counts.events] as uPlot.AlignedData, [counts]);
  const section = "flex min-h-0 flex-col rounded border border-neutral-800 p-1";
  return (
    <div className="stats-charts flex h-full min-h-0 flex-col gap-2">
      <section aria-label="率" className={section} style={{ flex: "2 1 0", minHeight: 170 }}>
        <h3 className="text-neutral-300">{kindNames[rate.overall]}（分ごと・チャンネルごと）</h3>
        <TimeChart make={makeRate} data={rateData} />
      </section>
      <section aria-label="枠数" className={section} style={{ flex: "1 1 0", minHeight: 130 }}>
        <h3 className="text-neutral-300">枠数（1 時間ごと）</h3>
        <TimeChart make={makeFrames} data={framesData} />
      </section>
      <section aria-label="復号数" className={section} style={{ flex: "1 1 0", minHeight: 130 }}>
        <h3 className="text-neutral-300">復号数（1 時間ごと）</h3>
        <TimeChart make={makeEvents} data={eventsData} />
      </section>
    </div>
  );
}
