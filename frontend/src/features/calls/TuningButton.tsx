// The toolbar's "🎚 音質調整": the dialog's code loads on first opening.

import { lazy, Suspense, useState } from "react";

const TuningDialog = lazy(() => import("./TuningDialog").then((m) => ({ default: m.TuningDialog })));

export function TuningButton() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        className="rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800"
        title="録音を聴きながら音質を調整する"
        onClick={() => setOpen(true)}
      >
        <span className="emoji">🎚</span> 音質調整
      </button>
      {open && (
        <Suspense fallback={null}>
          <TuningDialog onClose={() => setOpen(false)} />
        </Suspense>
      )}
    </>
  );
}
