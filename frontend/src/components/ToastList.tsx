import { appStore, useApp } from "../stores/appStore";
import { TOAST_Z } from "./layers";

// Oldest on top, bottom right; a click dismisses one. No timeout: a failure stays until the user has seen it,
// and no pop-up or dialog stands over it.
export function ToastList() {
  const toasts = useApp((s) => s.toasts);
  if (toasts.length === 0) return null;
  return (
    <div className="pointer-events-none fixed right-3 bottom-3 flex max-w-md flex-col gap-2" style={{ zIndex: TOAST_Z }}>
      {toasts.map((t) => (
        <button
          key={t.id}
          type="button"
          className="pointer-events-auto rounded border border-red-500 bg-neutral-900 px-3 py-2 text-left text-red-300 shadow"
          onClick={() => appStore.getState().dismissToast(t.id)}
        >
          {t.text}
        </button>
      ))}
    </div>
  );
}
