// One receiver's waterfall: header, overview strip, channel markers, the scrolling image and its ticks.
// Every row goes into the off-screen history at once; the copy to the screen is coalesced to one per
// animation frame, so a fast playback's rows cost one screen draw per frame and none is lost.

import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { RadioConfig, WaterfallEvent } from "../../../lib/transport";
import {
  HALF_BAND_HZ,
  MARKER_LABEL_PX,
  RANGE_TEXT_MS,
  centreMhzText,
  currentView,
  frequencyTicks,
  groupLabel,
  groupMarkers,
  panView,
  pinchView,
  rangeText,
  widthText,
  zoomView,
  type Marker,
  type View,
  type ViewMode,
} from "../../../lib/waterfall";
import { WaterfallHistory } from "./history";
import { registerWaterfall } from "./routeWaterfall";

export interface WaterfallViewProps {
  radio: RadioConfig;
  dbRange: readonly [number, number];
  markers: Marker[];
  onMarkerClick: (channelId: string) => void;
  clock?: () => number;
  scheduleFrame?: (draw: () => void) => void;
}

const defaultSchedule = (draw: () => void) => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => draw());
  else setTimeout(draw, 16);
};

const pageClock = () => performance.now();

function bandOf(radio: RadioConfig): View {
  const c = radio.center_hz ?? 0;
  const half = (radio.sample_rate ?? 0) / 2;
  return { lo: c - half, hi: c + half };
}

function markerTitle(m: Marker): string {
  const state = m.voice ? "表示のみ" : m.active ? "監視中（クリックで外す）" : "クリックで監視";
  return `${m.name} ${centreMhzText(m.freqHz)} MHz（受信帯域 ±${HALF_BAND_HZ / 1000} kHz）— ${state}`;
}

// The parts of [lo, hi] that none of the bands cover.
function outside(view: View, bands: readonly View[]): View[] {
  const sorted = [...bands].sort((a, b) => a.lo - b.lo);
  const out: View[] = [];
  let at = view.lo;
  for (const b of sorted) {
    if (b.lo > at) out.push({ lo: at, hi: Math.min(b.lo, view.hi) });
    at = Math.max(at, b.hi);
    if (at >= view.hi) break;
  }
  if (at < view.hi) out.push({ lo: at, hi: view.hi });
  return out.filter((s) => s.hi > s.lo);
}

interface Pointer {
  x: number;
}

export function WaterfallView({ radio, dbRange, markers, onMarkerClick, clock = pageClock, scheduleFrame = defaultSchedule }: WaterfallViewProps) {
  const band = useMemo(() => bandOf(radio), [radio.center_hz, radio.sample_rate]); // eslint-disable-line react-hooks/exhaustive-deps -- the band follows the centre and the rate, not a new radio object
  const [mode, setMode] = useState<ViewMode>("monitored");
  const [custom, setCustom] = useState<View | null>(null);
  const [hoverHz, setHoverHz] = useState<number | null>(null);
  const [width, setWidth] = useState(0);
  const [range, setRange] = useState(() => rangeText(dbRange));
  const view = currentView(mode, custom, band, markers);
  const viewW = view.hi - view.lo;

  const screenRef = useRef<HTMLCanvasElement | null>(null);
  const boxRef = useRef<HTMLDivElement | null>(null);
  const sectionRef = useRef<HTMLElement | null>(null);
  const headerRef = useRef<HTMLElement | null>(null);
  const history = useRef<WaterfallHistory | null>(null);
  if (!history.current) history.current = new WaterfallHistory(dbRange);
  const drawState = useRef({ view, band, pending: false });
  drawState.current.view = view;
  drawState.current.band = band;
  const rangeAt = useRef<number | null>(null);
  const pointers = useRef(new Map<number, Pointer>());
  const drag = useRef<{ x0: number; view: View; moved: boolean } | null>(null);
  const pinch = useRef<{ view: View; mid: number; dist: number } | null>(null);

  const draw = useCallback(() => {
    const st = drawState.current;
    st.pending = false;
    const canvas = screenRef.current;
    const box = boxRef.current;
    if (!canvas || !box) return;
    const r = window.devicePixelRatio || 1;
    const rect = box.getBoundingClientRect();
    const w = Math.max(1, Math.round(rect.width * r));
    const h = Math.max(1, Math.round(rect.height * r));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    ctx.clearRect(0, 0, w, h);
    const hist = history.current;
    if (!hist?.canvas) return;
    canvas.dataset.rows = String(hist.rows);
    const rows = Math.min(1024, Math.ceil(h / r));
    const binW = (st.band.hi - st.band.lo) / hist.width;
    if (!(binW > 0)) return;
    const sx = (st.view.lo - st.band.lo) / binW + 0.5;
    const sw = (st.view.hi - st.view.lo) / binW;
    ctx.imageSmoothingEnabled = true;
    ctx.drawImage(hist.canvas, sx, 0, sw, rows, 0, 0, w, rows * r);
  }, []);

  const requestDraw = useCallback(() => {
    const st = drawState.current;
    if (st.pending) return;
    st.pending = true;
    scheduleFrame(draw);
  }, [draw, scheduleFrame]);

  useEffect(() => {
    const onRow = (e: WaterfallEvent) => {
      const hist = history.current!;
      hist.push(e.bins);
      requestDraw();
      const now = clock();
      if (rangeAt.current === null || now - rangeAt.current >= RANGE_TEXT_MS) {
        rangeAt.current = now;
        setRange(rangeText(hist.range));
      }
    };
    return registerWaterfall(radio.id, onRow);
  }, [radio.id, requestDraw, clock]);

  // Redraw after a change of the view or the band.
  useEffect(() => requestDraw(), [view.lo, view.hi, requestDraw]);

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const measure = () => {
      setWidth(box.getBoundingClientRect().width);
      requestDraw();
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(box);
    return () => ro.disconnect();
  }, [requestDraw]);

  // What the view takes besides its image, for the image's height above: measured again whenever the header
  // changes its height. The image's own height does not enter it, so setting it settles at once.
  useEffect(() => {
    const section = sectionRef.current;
    const header = headerRef.current;
    const box = boxRef.current;
    if (!section || !header || !box) return;
    const measure = () => {
      const rest = Math.ceil(section.getBoundingClientRect().height - box.getBoundingClientRect().height);
      if (section.style.getPropertyValue("--wf-rest") !== `${rest}px`) section.style.setProperty("--wf-rest", `${rest}px`);
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(measure);
    ro.observe(header);
    return () => ro.disconnect();
  }, []);

  const setView = useCallback((v: View) => {
    setCustom(v);
    setMode("custom");
  }, []);

  // The page does not scroll under the wheel, so the listener cannot be passive.
  const live = useRef({ view, band });
  live.current = { view, band };
  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const rect = box.getBoundingClientRect();
      if (!(rect.width > 0)) return;
      const { view: v, band: b } = live.current;
      const w = v.hi - v.lo;
      if (Math.abs(e.deltaX) > Math.abs(e.deltaY)) setView(panView(v, b, (e.deltaX / rect.width) * w));
      else setView(zoomView(v, b, Math.exp(e.deltaY * 0.002), v.lo + ((e.clientX - rect.left) / rect.width) * w));
    };
    box.addEventListener("wheel", onWheel, { passive: false });
    return () => box.removeEventListener("wheel", onWheel);
  }, [setView]);

  const localX = (e: { clientX: number }) => {
    const rect = boxRef.current!.getBoundingClientRect();
    return { x: e.clientX - rect.left, w: rect.width };
  };

  const pinchFigures = () => {
    const [a, b] = [...pointers.current.values()];
    return { mid: (a.x + b.x) / 2, dist: Math.abs(a.x - b.x) };
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const { x } = localX(e);
    pointers.current.set(e.pointerId, { x });
    setHoverHz(null);
    if (pointers.current.size === 2) {
      pinch.current = { view, ...pinchFigures() };
      drag.current = null;
    } else if (pointers.current.size === 1) drag.current = { x0: x, view, moved: mode === "custom" };
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const { x, w } = localX(e);
    const p = pointers.current.get(e.pointerId);
    if (p) p.x = x;
    if (pinch.current && pointers.current.size === 2) {
      const v = pinchView(pinch.current.view, band, w, pinch.current, pinchFigures());
      if (v) setView(v);
      return;
    }
    const d = drag.current;
    if (!d) {
      if (w > 0) setHoverHz(view.lo + (x / w) * viewW);
      return;
    }
    const dx = x - d.x0;
    if (!d.moved && Math.abs(dx) >= 3) d.moved = true;
    if (d.moved && w > 0) setView(panView(d.view, band, -(dx / w) * (d.view.hi - d.view.lo)));
  };

  const onPointerEnd = (e: ReactPointerEvent<HTMLDivElement>) => {
    pointers.current.delete(e.pointerId);
    pinch.current = null;
    drag.current = null;
  };

  const markerPx = viewW > 0 ? ((2 * HALF_BAND_HZ) / viewW) * width : 0;
  const wide = markerPx >= MARKER_LABEL_PX;
  const groups = useMemo(() => groupMarkers(markers), [markers]);
  const pct = (hz: number) => `${((hz - view.lo) / viewW) * 100}%`;
  const span = (lo: number, hi: number) => ({ left: pct(lo), width: `${((hi - lo) / viewW) * 100}%` });
  const bands: View[] = wide
    ? markers.filter((m) => m.active).map((m) => ({ lo: m.freqHz - HALF_BAND_HZ, hi: m.freqHz + HALF_BAND_HZ }))
    : groups.map((g) => ({ lo: g.lo, hi: g.hi }));
  const shownBands = bands.filter((b) => b.hi > view.lo && b.lo < view.hi);
  const dark = bands.length > 0 ? outside(view, bands) : [];
  const inView = markers.filter((m) => m.freqHz + HALF_BAND_HZ > view.lo && m.freqHz - HALF_BAND_HZ < view.hi);
  const hovered = hoverHz === null ? undefined : markers.find((m) => Math.abs(m.freqHz - hoverHz) <= HALF_BAND_HZ);
  const ticks = frequencyTicks(view, width);
  const bandW = band.hi - band.lo;
  const bandPct = (hz: number) => `${bandW > 0 ? ((hz - band.lo) / bandW) * 100 : 0}%`;
  const label = radio.label || radio.id;

  return (
    <section ref={sectionRef} aria-label={`ウォーターフォール ${label}`} className="flex flex-col gap-0.5 rounded border border-neutral-800 p-1.5">
      <header ref={headerRef} className="flex flex-wrap items-center gap-x-3 gap-y-0">
        <b>ウォーターフォール</b>
        <span>{label}</span>
        <span className="font-mono tabular text-neutral-400">
          中心 {centreMhzText(radio.center_hz ?? 0)} MHz · 幅 {widthText(bandW)}
        </span>
        <span className="font-mono tabular text-neutral-400" title="色の範囲（受信レベルに自動で追従）" data-testid={`wf-range-${radio.id}`}>
          {range}
        </span>
        <span className="font-mono tabular text-neutral-400" title="ホイールで拡大縮小・ドラッグで移動・ダブルクリックで監視範囲に戻る">
          表示 {widthText(viewW)}
        </span>
        <span className="ml-auto flex gap-1">
          {(
            [
              ["monitored", "監視範囲", "監視中の波が収まる範囲に寄せる"],
              ["full", "全体", "窓幅の全体を表示する"],
            ] as const
          ).map(([m, text, title]) => (
            <button
              key={m}
              type="button"
              title={title}
              aria-pressed={mode === m}
              className={`rounded border px-2 ${mode === m ? "border-amber-500 text-amber-300" : "border-neutral-700 text-neutral-300"}`}
              onClick={() => setMode(m)}
            >
              {text}
            </button>
          ))}
        </span>
      </header>
      <div
        className="relative h-2 cursor-pointer rounded-sm bg-neutral-800"
        title="窓全体のうち表示している範囲（クリックでそこへ移動）"
        data-testid={`wf-overview-${radio.id}`}
        onClick={(e) => {
          const rect = e.currentTarget.getBoundingClientRect();
          if (!(rect.width > 0)) return;
          const f = band.lo + ((e.clientX - rect.left) / rect.width) * bandW;
          setView(panView(view, band, f - (view.lo + view.hi) / 2));
        }}
      >
        {groups.map((g) => (
          <span
            key={g.markers[0].id}
            className="absolute top-0 h-full bg-amber-500"
            style={{ left: bandPct(g.lo), width: `${((g.hi - g.lo) / bandW) * 100}%`, minWidth: 2 }}
          />
        ))}
        <span className="absolute top-0 h-full border border-neutral-200" style={{ left: bandPct(view.lo), width: `${(viewW / bandW) * 100}%` }} />
      </div>
      <div className="relative h-5 overflow-hidden">
        {inView.map((m) => {
          const title = markerTitle(m);
          const ringed = hovered === m;
          return (
            <button
              key={m.id}
              type="button"
              title={title}
              aria-label={title}
              disabled={m.voice}
              className={`absolute top-0 h-full truncate rounded-sm px-0.5 text-xs ${
                m.voice ? "bg-neutral-800 text-neutral-600 opacity-50" : m.active ? "bg-amber-600 text-neutral-950" : "bg-neutral-700 text-neutral-200"
              } ${ringed ? "ring-2 ring-sky-300" : ""}`}
              style={span(m.freqHz - HALF_BAND_HZ, m.freqHz + HALF_BAND_HZ)}
              onClick={() => onMarkerClick(m.id)}
            >
              {wide ? m.label : ""}
            </button>
          );
        })}
        {!wide &&
          groups
            .filter((g) => g.hi > view.lo && g.lo < view.hi)
            .map((g) => {
              const endsAt = (g.hi - view.lo) / viewW;
              return endsAt < 0.75 ? (
                <span key={g.markers[0].id} className="pointer-events-none absolute top-0 text-xs whitespace-nowrap text-amber-300" style={{ left: pct(g.hi) }}>
                  ◂ {groupLabel(g)}
                </span>
              ) : (
                <span
                  key={g.markers[0].id}
                  className="pointer-events-none absolute top-0 text-xs whitespace-nowrap text-amber-300"
                  style={{ right: `${(1 - (g.lo - view.lo) / viewW) * 100}%` }}
                >
                  {groupLabel(g)} ▸
                </span>
              );
            })}
      </div>
      <div
        ref={boxRef}
        // 160 px, less in a short panel (the reception panel is a size container) so that the whole view, its
        // header, strips and ticks with it, stays in the panel; never under 32 px. The room the rest takes is
        // measured (the header wraps to more lines in a narrow panel).
        className="relative h-[clamp(32px,calc(100cqh-var(--wf-rest,100px)),160px)] touch-none overflow-hidden bg-black select-none"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onPointerLeave={() => setHoverHz(null)}
        onDoubleClick={() => setMode("monitored")}
      >
        <canvas
          ref={screenRef}
          role="img"
          aria-label={`${label} のスペクトルの時間変化（${centreMhzText(view.lo)}〜${centreMhzText(view.hi)} MHz）`}
          className="absolute inset-0 h-full w-full"
          data-testid={`wf-canvas-${radio.id}`}
        />
        {dark.map((s) => (
          <span key={s.lo} className="pointer-events-none absolute top-0 h-full bg-black/55" style={span(s.lo, s.hi)} data-testid="wf-dark" />
        ))}
        {shownBands.map((b) => (
          <span key={b.lo} className="pointer-events-none absolute top-0 h-full border border-amber-500/70" style={span(b.lo, b.hi)} />
        ))}
        {hoverHz !== null && (
          <>
            <span className="pointer-events-none absolute top-0 h-full w-px bg-sky-300" style={{ left: pct(hoverHz) }} />
            <span
              className="pointer-events-none absolute top-1 rounded bg-neutral-900/80 px-1 font-mono text-xs whitespace-nowrap"
              style={(hoverHz - view.lo) / viewW < 0.7 ? { left: `calc(${pct(hoverHz)} + 4px)` } : { right: `calc(${(1 - (hoverHz - view.lo) / viewW) * 100}% + 4px)` }}
              data-testid="wf-hover"
            >
              {(hoverHz / 1e6).toFixed(6)} MHz
              {hovered ? ` · ${hovered.label} ${hovered.dir === "up" ? "↑" : "↓"}${hovered.active ? " 監視中" : ""}` : ""}
            </span>
          </>
        )}
      </div>
      <div className="relative h-4 font-mono text-xs text-neutral-400" data-testid={`wf-ticks-${radio.id}`}>
        {ticks.map((t) => (
          <span key={t.hz} className="absolute -translate-x-1/2" style={{ left: `${t.at * 100}%` }}>
            {t.label}
          </span>
        ))}
      </div>
    </section>
  );
}
