import { getTransport } from "../../lib/transport";
import { appStore, useApp } from "../../stores/appStore";

// The settings screen's frame; its sections come with the settings page itself.
export default function SettingsPage() {
  const native = getTransport().native;
  const dirty = useApp((s) => s.settingsDirty);
  return (
    <div className="flex h-full flex-col gap-2 p-3">
      <h1 className="text-base font-semibold">設定</h1>
      {!native && (
        <div>
          <button
            type="button"
            className="rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800"
            disabled={dirty}
            onClick={() => appStore.getState().setScreen("main")}
          >
            戻る
          </button>
        </div>
      )}
    </div>
  );
}
