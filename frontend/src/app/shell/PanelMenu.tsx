// "欄 ▾": closes an open panel or opens a closed one, and puts the first layout back.

import { useEffect, useState, type KeyboardEvent } from "react";
import { popScroll, usePopover } from "../../components/usePopover";
import { appStore } from "../../stores/appStore";
import { useLayout } from "./layoutStore";
import { menuRows } from "./registry";
import { openPanel, resetLayout } from "./shell";

const ENTRY = '[role="menuitem"], [role="menuitemcheckbox"]';

export function PanelMenu() {
  const api = useLayout((s) => s.api);
  const [open, setOpen] = useState(false);
  const [openIds, setOpenIds] = useState<Set<string>>(new Set());
  const { anchorRef, popRef, style, portal } = usePopover<HTMLButtonElement>(open, () => close());
  // Closing from inside the menu hands the focus back to 欄: it would otherwise fall to the page with the menu.
  function close() {
    if (popRef.current?.contains(document.activeElement)) anchorRef.current?.focus({ preventScroll: true });
    setOpen(false);
  }
  // The menu lies in a layer of its own, away from 欄 in the order of Tab: its first entry takes the focus once
  // the menu is placed (not while it is still hidden, which takes no focus).
  const placed = open && style.visibility !== "hidden";
  useEffect(() => {
    if (placed) popRef.current?.querySelector<HTMLElement>(ENTRY)?.focus({ preventScroll: true });
  }, [placed, popRef]);
  // Arrows, Home and End move among the entries; Tab leaves the menu as from 欄.
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const entries = [...e.currentTarget.querySelectorAll<HTMLElement>(ENTRY)];
    const at = entries.findIndex((el) => el === document.activeElement);
    const n = entries.length;
    let next: number;
    if (e.key === "ArrowDown") next = (at + 1) % n;
    else if (e.key === "ArrowUp") next = at <= 0 ? n - 1 : at - 1;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = n - 1;
    else {
      if (e.key === "Tab") close();
      return;
    }
    e.preventDefault();
    entries[next]?.focus();
  };
  const toggle = () => {
    if (!open && api) setOpenIds(new Set(api.panels.map((p) => p.id)));
    setOpen(!open);
  };
  const choose = (id: string) => {
    close();
    const panel = api?.getPanel(id);
    if (panel) panel.api.close();
    else openPanel(id, true);
  };
  const reset = () => {
    close();
    const { config } = appStore.getState();
    resetLayout(window.innerWidth, config.radios.length, config.display);
  };
  const item = "block w-full px-3 py-1 text-left hover:bg-neutral-800 focus:bg-neutral-800 focus-visible:outline-offset-[-2px]";
  return (
    <>
      <button
        ref={anchorRef}
        type="button"
        title="欄を閉じる・開き直す"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={!api}
        className="rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800 disabled:opacity-50"
        onClick={toggle}
      >
        欄 ▾
      </button>
      {open &&
        portal(
          <div
            ref={popRef}
            role="menu"
            aria-label="欄"
            style={style}
            onKeyDown={onKeyDown}
            className={`min-w-48 ${popScroll} rounded border border-neutral-700 bg-neutral-900 py-1 text-sm shadow-lg`}
          >
            {menuRows().map((row) => (
              <button
                key={row.id}
                type="button"
                role="menuitemcheckbox"
                aria-checked={openIds.has(row.id)}
                className={item}
                onClick={() => choose(row.id)}
              >
                <span aria-hidden className="inline-block w-4">
                  {openIds.has(row.id) ? "✓" : ""}
                </span>
                {row.title}
              </button>
            ))}
            <div role="separator" className="my-1 border-t border-neutral-700" />
            <button type="button" role="menuitem" className={item} onClick={reset}>
              初期の配置に戻す
            </button>
          </div>,
        )}
    </>
  );
}
