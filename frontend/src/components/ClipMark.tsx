import { HintTip } from "./HintTip";

// An amber "飽和" tag for a saturation figure that is there at all; nothing below one in a thousand.
export function ClipMark({ saturation, hint }: { saturation: number | null; hint: string }) {
  if (saturation === null || saturation < 0.001) return null;
  return (
    <span className="rounded border border-amber-500 px-1 text-amber-400">
      <HintTip text={hint}>飽和</HintTip>
    </span>
  );
}
