// A warning where voice is listened to: with everything muted nothing is heard.

import { masterMuted, setMasterMuted } from "../lib/audio";
import { useAudioChange } from "./AudioControls";

export function MuteBanner() {
  useAudioChange();
  if (!masterMuted()) return null;
  return (
    <div role="status" className="flex items-center gap-2 rounded border border-amber-600 bg-amber-950/60 px-2 py-1 text-amber-200">
      <span>全体がミュート中です。解除するまで聞こえません。</span>
      <button type="button" className="rounded border border-amber-500 px-2 py-0.5 hover:bg-amber-900" onClick={() => setMasterMuted(false)}>
        解除
      </button>
    </div>
  );
}
