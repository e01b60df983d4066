// uPlot options of the three statistics charts: one line per channel for rates, bars for the hourly counts.

import uPlot from "uplot";
import { abbreviate } from "./statsData";

const font = "11px system-ui, -apple-system, sans-serif";
const pad2 = (n: number) => String(n).padStart(2, "0");

export function legendTime(v: number | null | undefined): string {
  if (v == null) return "—";
  const d = new Date(v * 1000);
  return `${d.getMonth() + 1}/${d.getDate()} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// Day ticks read as the date, the others as the time of day, except that a tick at local midnight shows its date.
export function xTickLabels(splits: readonly number[], step: number): string[] {
  return splits.map((v) => {
    const d = new Date(v * 1000);
    const midnight = d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0;
    return step >= 86400 || midnight ? `${d.getMonth() + 1}/${d.getDate()}` : `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  });
}

export const rateLegend = (v: number | null | undefined) => (v == null ? "—" : `${v.toFixed(1)}%`);
export const countLegend = (v: number | null | undefined) => (v == null ? "—" : v.toLocaleString("en-US"));
export const countRange = (max: number | null): [number, number] => [0, Math.max(max ?? 0, 1)];
export const widenedHours = (min: number, max: number): [number, number] => [min - 1800, max + 1800];

function axes(yValues: (v: number) => string): uPlot.Axis[] {
  const common = {
    stroke: "#898781",
    font,
    grid: { stroke: "#2c2c2a", width: 1 },
    ticks: { stroke: "#383835", width: 1, size: 4 },
  };
  return [
    { ...common, size: 28, values: (_u, splits, _ax, _space, incr) => xTickLabels(splits, incr) },
    { ...common, size: 44, values: (_u, splits) => splits.map(yValues) },
  ];
}

const timeSeries: uPlot.Series = { label: "時刻", value: (_u, v) => legendTime(v) };

export interface RateSeries {
  label: string;
  colour: string;
}

export function rateOptions(series: readonly RateSeries[], width: number, height: number): uPlot.Options {
  return {
    width,
    height,
    legend: { show: true },
    scales: { x: { time: true }, y: { range: [0, 100] } },
    axes: axes((v) => `${v}%`),
    series: [
      timeSeries,
      ...series.map((s) => ({
        label: s.label,
        stroke: s.colour,
        width: 2,
        points: { show: false },
        spanGaps: false,
        value: (_u: uPlot, v: number | null) => rateLegend(v),
      })),
    ],
  };
}

export function countOptions(label: string, colour: string, width: number, height: number): uPlot.Options {
  return {
    width,
    height,
    legend: { show: true },
    cursor: { points: { show: false } },
    scales: {
      x: { time: true, range: (_u, min, max) => widenedHours(min, max) },
      y: { range: (_u, _min, max) => countRange(max) },
    },
    axes: axes(abbreviate),
    series: [
      timeSeries,
      {
        label,
        fill: colour,
        stroke: colour,
        width: 0,
        points: { show: false },
        paths: uPlot.paths.bars!({ size: [0.7, 24], radius: [0.2, 0], gap: 2 }),
        value: (_u, v) => countLegend(v),
      },
    ],
  };
}
