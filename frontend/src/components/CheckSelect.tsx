// A multi-select of fixed options behind one button, ticks in an anchored popover.

import { useState } from "react";
import { popScroll, usePopover } from "./usePopover";

export interface CheckSelectProps {
  label: string;
  options: readonly string[];
  selected: readonly string[];
  onChange(selected: string[]): void;
  disabled?: boolean;
}

export function CheckSelect({ label, options, selected, onChange, disabled = false }: CheckSelectProps) {
  const [open, setOpen] = useState(false);
  const { anchorRef, popRef, style, portal } = usePopover<HTMLButtonElement>(open, () => setOpen(false));
  const ticked = options.filter((o) => selected.includes(o));
  const all = ticked.length === options.length;
  const toggle = (o: string, on: boolean) => onChange(on ? [...selected.filter((s) => s !== o), o] : selected.filter((s) => s !== o));

  return (
    <>
      <button
        ref={anchorRef}
        type="button"
        aria-label={label}
        aria-haspopup="true"
        aria-expanded={open}
        disabled={disabled}
        className={`rounded border border-neutral-700 px-1.5 py-0.5 whitespace-nowrap disabled:opacity-40 ${all ? "" : "text-amber-300"}`}
        onClick={() => setOpen((o) => !o)}
      >
        {all ? `全${label}` : `${label} ${ticked.length}/${options.length}`} ▾
      </button>
      {open &&
        portal(
          <div
            ref={popRef}
            role="group"
            aria-label={label}
            style={style}
            className={`flex min-w-40 flex-col ${popScroll} rounded border border-neutral-600 bg-neutral-900 p-1 shadow-lg`}
          >
            {options.length === 0 ? (
              <p className="px-2 py-1 text-neutral-400">行がありません</p>
            ) : (
              <>
                {options.map((o) => (
                  <label key={o} className="flex items-center gap-2 px-2 py-0.5 font-mono hover:bg-neutral-800">
                    <input type="checkbox" checked={selected.includes(o)} onChange={(e) => toggle(o, e.target.checked)} />
                    {o}
                  </label>
                ))}
                <div className="mt-1 flex gap-1 border-t border-neutral-700 pt-1">
                  <button type="button" className="rounded px-2 py-0.5 hover:bg-neutral-800 disabled:opacity-40" disabled={all} onClick={() => onChange([...options])}>
                    すべて選択
                  </button>
                  <button type="button" className="rounded px-2 py-0.5 hover:bg-neutral-800 disabled:opacity-40" disabled={ticked.length === 0} onClick={() => onChange([])}>
                    すべて外す
                  </button>
                </div>
              </>
            )}
          </div>,
        )}
    </>
  );
}
