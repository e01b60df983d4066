// The dock of panels under the toolbar, with tabs that collapse their group when the active one is pressed.

import { DockviewReact, themeDark, type DockviewReadyEvent, type IDockviewPanelHeaderProps } from "dockview-react";
import "dockview-react/dist/styles/dockview.css";
import "./shell.css";
import { useCallback, useEffect, useRef } from "react";
import { isCoarsePointer } from "../../lib/focus";
import { layoutStore } from "./layoutStore";
import { dockPanelComponents } from "./registry";
import { dockResized, startLayout, toggleCollapse } from "./shell";
import { installTabStripTouch } from "./touch";

function TitleTab({ api }: IDockviewPanelHeaderProps) {
  return (
    <span className="orvek-tab-title" data-tab-panel={api.id}>
      {api.title}
    </span>
  );
}

function tabPanel(target: EventTarget | null): { tab: HTMLElement; id: string } | null {
  if (!(target instanceof Element)) return null;
  const tab = target.closest<HTMLElement>(".dv-tab");
  const id = tab?.querySelector<HTMLElement>("[data-tab-panel]")?.dataset.tabPanel;
  return tab && id ? { tab, id } : null;
}

// The group of the panel when that panel is its group's shown tab.
function activeGroupOf(id: string): string | null {
  const panel = layoutStore.getState().api?.getPanel(id);
  return panel && panel.group.activePanel === panel ? panel.group.id : null;
}

export function Dock() {
  const box = useRef<HTMLDivElement>(null);
  const stop = useRef<(() => void) | null>(null);
  const onReady = useCallback((e: DockviewReadyEvent) => {
    stop.current?.();
    stop.current = startLayout(e.api);
  }, []);
  useEffect(() => {
    installTabStripTouch();
    return () => stop.current?.();
  }, []);

  // After the dock's own relayout of the new size, in the next frame.
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let frame = 0;
    const seen = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(dockResized);
    });
    seen.observe(el);
    return () => {
      seen.disconnect();
      cancelAnimationFrame(frame);
    };
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let pressed: { id: string; group: string | null } | null = null;
    // Noted before the docking layer activates the pressed tab.
    const onDown = (e: PointerEvent) => {
      const hit = tabPanel(e.target);
      pressed = hit ? { id: hit.id, group: activeGroupOf(hit.id) } : null;
    };
    // A touch press's default action is prevented only once the tab has seen the press: the docking layer
    // leaves a press already marked handled alone, and a tapped tab would never become the shown one.
    const onDownSeen = (e: PointerEvent) => {
      if (e.pointerType !== "mouse" && tabPanel(e.target)) e.preventDefault();
    };
    const onClick = (e: MouseEvent) => {
      const hit = tabPanel(e.target);
      if (hit && pressed && pressed.id === hit.id && pressed.group) toggleCollapse(pressed.group);
      pressed = null;
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      const hit = tabPanel(e.target);
      if (!hit || hit.tab !== e.target) return;
      const group = activeGroupOf(hit.id);
      if (!group) return;
      e.preventDefault();
      toggleCollapse(group);
    };
    el.addEventListener("pointerdown", onDown, true);
    el.addEventListener("pointerdown", onDownSeen);
    el.addEventListener("click", onClick, true);
    el.addEventListener("keydown", onKey, true);
    return () => {
      el.removeEventListener("pointerdown", onDown, true);
      el.removeEventListener("pointerdown", onDownSeen);
      el.removeEventListener("click", onClick, true);
      el.removeEventListener("keydown", onKey, true);
    };
  }, []);

  return (
    <div ref={box} className={`orvek-dock min-h-0 flex-1 ${isCoarsePointer() ? "orvek-coarse" : ""}`} data-testid="dock">
      <DockviewReact
        theme={themeDark}
        components={dockPanelComponents()}
        defaultTabComponent={TitleTab}
        onReady={onReady}
      />
    </div>
  );
}
