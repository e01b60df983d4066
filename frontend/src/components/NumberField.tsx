import { useEffect, useRef, useState } from "react";

export interface NumberFieldProps {
  value: number;
  onValue: (v: number) => void;
  scale?: number;
  ariaLabel: string;
  disabled?: boolean;
  className?: string;
}

function shown(value: number, scale: number): string {
  return Number.isFinite(value) ? String(value / scale) : "";
}

function parse(text: string, scale: number): number | null {
  const t = text.trim();
  if (t === "") return null;
  const n = Number(t);
  if (!Number.isFinite(n)) return null;
  return scale === 1 ? n : Math.round(n * scale);
}

// A numeric text box over a stored value: it shows value ÷ scale and stores the typed number × scale, whole.
export function NumberField({ value, onValue, scale = 1, ariaLabel, disabled, className }: NumberFieldProps) {
  const [text, setText] = useState(() => shown(value, scale));
  const textRef = useRef(text);
  textRef.current = text;
  // A change from outside rewrites the box unless it is what the typed text already stands for.
  useEffect(() => {
    if (parse(textRef.current, scale) !== value) setText(shown(value, scale));
  }, [value, scale]);
  return (
    <input
      type="text"
      inputMode="decimal"
      aria-label={ariaLabel}
      disabled={disabled}
      className={className ?? "w-32 rounded border border-neutral-700 bg-neutral-900 px-1.5 py-0.5 font-mono"}
      value={text}
      onChange={(e) => {
        setText(e.target.value);
        const n = parse(e.target.value, scale);
        if (n !== null) onValue(n);
      }}
      onBlur={() => setText(shown(value, scale))}
    />
  );
}
