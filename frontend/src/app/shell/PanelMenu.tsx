// "欄 ▾": closes an open panel or opens a closed one, and puts the first layout back.

import { useState } from "react";
import { popScroll, usePopover } from "../../components/usePopover";
import { appStore } from "../../stores/appStore";
import { useLayout } from "./layoutStore";
import { menuRows } from "./registry";
import { openPanel, resetLayout } from "./shell";

export function PanelMenu() {
  const api = useLayout((s) => s.api);
  const [open, setOpen] = useState(false);
  const [openIds, setOpenIds] = useState<Set<string>>(new Set());
  const close = () => setOpen(false);
  const { anchorRef, popRef, style, portal } = usePopover<HTMLButtonElement>(open, close);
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
