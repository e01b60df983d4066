import { useEffect, useRef, useState } from "react";
import { ToastList } from "../../components/ToastList";
import { audioEngine } from "../../lib/audio";
import { deepEqual } from "../../lib/deepEqual";
import { newRadio } from "../../lib/radioDevices";
import {
  configErrorText,
  errorList,
  errorText,
  getTransport,
  type AppConfig,
  type CodedError,
  type DragDropEvent,
  type RadioConfig,
  type SoapyStatus,
} from "../../lib/transport";
import { appStore, useApp } from "../../stores/appStore";
import { defaultConfig } from "../../stores/defaultConfig";
import { DisplaySection, OutputSection } from "./OutputSections";
import type { WorkingCopy } from "./presets/presetFlow";
import { RadioCard } from "./RadioCard";
import { ServicesSections } from "./services/ServicesSections";
import { UpdateBanner } from "../../components/UpdateBanner";
import { buttonClass } from "../../components/styles";

const plainInputs = new Set(["checkbox", "radio", "range", "button", "submit", "reset", "image", "file", "color"]);

// Fields where Escape only gives up the focus.
export function isEditable(el: Element | null): el is HTMLElement {
  if (!el) return false;
  if (el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement) return true;
  if (el instanceof HTMLInputElement) return !plainInputs.has(el.type);
  return el instanceof HTMLElement && el.isContentEditable;
}

function isActive(state: string | undefined): boolean {
  return state === "running" || state === "reconnecting";
}

// On the page's way out a parked configuration from elsewhere becomes this window's committed one.
function takeParked(): void {
  const s = appStore.getState();
  if (s.externalConfig) {
    s.setConfig(s.externalConfig);
    s.setExternalConfig(null);
  }
  s.setSettingsDirty(false);
}

// Any state the page does not know reads as a failure to load.
export function soapyStatusText(s: Omit<SoapyStatus, "state"> & { state: string }): string {
  if (s.state === "loaded") return `SoapySDR ${s.lib_version ?? ""} を読み込みました`;
  if (s.state === "not_found") return "SoapySDR は見つかりません（Pluto などを SoapySDR 経由で使うときに入れます）";
  return `SoapySDR を読み込めません: ${s.message ?? ""}`;
}

function SoapyStatusLine() {
  const t = getTransport();
  const [status, setStatus] = useState<SoapyStatus | null>(null);
  useEffect(() => {
    let current = true;
    t.soapyStatus().then(
      (s) => {
        if (current) setStatus(s);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [t]);
  if (!status) return null;
  return <div className="text-xs text-neutral-400">{soapyStatusText(status)}</div>;
}

export default function SettingsPage() {
  const t = getTransport();
  const config = useApp((s) => s.config);
  const presets = useApp((s) => s.presets);
  const devices = useApp((s) => s.devices);
  const externalConfig = useApp((s) => s.externalConfig);
  const anyActive = useApp((s) => Object.values(s.statuses).some((st) => isActive(st.state?.state)));

  const [work, setWork] = useState<AppConfig>(config);
  const [dirty, setDirty] = useState(false);
  const [applyErrors, setApplyErrors] = useState<CodedError[]>([]);
  const [applying, setApplying] = useState(false);
  const [dropTarget, setDropTarget] = useState<string | null>(null);

  // An untouched page follows changes made elsewhere.
  useEffect(() => {
    if (!dirty) setWork(config);
  }, [config, dirty]);

  useEffect(() => appStore.getState().setSettingsDirty(dirty), [dirty]);

  useEffect(() => {
    window.addEventListener("pagehide", takeParked);
    return () => {
      window.removeEventListener("pagehide", takeParked);
      takeParked();
    };
  }, []);

  const edit = (next: AppConfig) => {
    setWork(next);
    setDirty(true);
  };
  // From the latest working copy: a card's late answer may come after other edits.
  const editRadio = (radio: RadioConfig) => {
    setWork((w) => ({ ...w, radios: w.radios.map((r) => (r.id === radio.id ? radio : r)) }));
    setDirty(true);
  };

  // The preset operations finish after their answers: they read and change the latest working copy.
  const workRef = useRef(work);
  workRef.current = work;
  const [working] = useState<WorkingCopy>(() => ({
    get: () => workRef.current,
    set: (next, isEdit) => {
      workRef.current = next;
      setWork(next);
      if (isEdit) setDirty(true);
    },
  }));

  const canCancel = anyActive || config.radios.length > 0;

  const close = () => {
    if (!t.native) {
      appStore.getState().setScreen("main");
      return;
    }
    const fail = (e: unknown) => appStore.getState().toast(`ウィンドウを閉じられませんでした: ${errorText(e)}`);
    try {
      t.closeSettings().catch(fail);
    } catch (e) {
      fail(e);
    }
  };

  const commit = async () => {
    // Applying is a gesture that may start receivers: unlock the page's sound with it.
    audioEngine.resume();
    setApplying(true);
    try {
      await t.applyConfig(work);
      const s = appStore.getState();
      s.setConfig(work);
      s.setExternalConfig(null);
      setApplyErrors([]);
      setDirty(false);
      close();
    } catch (e) {
      setApplyErrors(errorList(e));
    } finally {
      setApplying(false);
    }
  };

  const reread = () => {
    const ext = appStore.getState().externalConfig;
    if (!ext) return;
    appStore.getState().setConfig(ext);
    appStore.getState().setExternalConfig(null);
    setWork(ext);
    setDirty(false);
  };

  const rescan = () => {
    t.listDevices().then(
      (d) => appStore.getState().setDevices(d),
      () => {},
    );
  };

  // The document-wide listeners read the page's latest state through this.
  const latest = useRef({ work, dirty, canCancel, close, edit });
  latest.current = { work, dirty, canCancel, close, edit };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      if (e.defaultPrevented || e.isComposing || e.repeat || e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return;
      const el = e.target instanceof Element ? e.target : null;
      if (isEditable(el)) {
        el.blur();
        return;
      }
      if (document.querySelector('[aria-expanded="true"], [role="tooltip"], [role="dialog"]')) return;
      const l = latest.current;
      if (l.canCancel && !l.dirty) l.close();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (!t.native) return;
    let off: (() => void) | null = null;
    let gone = false;
    const onDrag = (e: DragDropEvent) => {
      if (e.type === "leave") {
        setDropTarget(null);
        return;
      }
      const { work: w, edit: ed } = latest.current;
      let target: string | null = null;
      if (e.position && typeof document.elementFromPoint === "function") {
        // The shell sends physical pixels (GTK's logical ones times the scale); this is the one division.
        const ratio = window.devicePixelRatio || 1;
        const el = document.elementFromPoint(e.position.x / ratio, e.position.y / ratio);
        target = el?.closest("[data-radio-id]")?.getAttribute("data-radio-id") ?? null;
      }
      if (target === null && w.radios.length === 1) target = w.radios[0].id;
      if (e.type !== "drop") {
        setDropTarget(target);
        return;
      }
      setDropTarget(null);
      const path = e.paths?.[0];
      if (target === null || path === undefined) return;
      ed({
        ...w,
        radios: w.radios.map((r) =>
          r.id === target ? { ...r, device: { type: "cu8", path }, gain: { type: "none" }, gain_auto: false } : r,
        ),
      });
    };
    t.onDragDrop(onDrag).then(
      (u) => {
        if (gone) u();
        else off = u;
      },
      (e) => console.error("ドロップの購読に失敗", e),
    );
    return () => {
      gone = true;
      off?.();
    };
  }, [t]);

  const showNotice = dirty && externalConfig !== null && !deepEqual(externalConfig, config) && !deepEqual(externalConfig, work);
  const globalErrors = applyErrors.filter((e) => e.radio == null || e.radio === "");
  const enumErrors = devices.errors.map((x) => String(x));

  return (
    <div className="flex h-full flex-col">
      <UpdateBanner />
      <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-auto p-3">
        <header className="flex flex-wrap items-center gap-3">
          <h1 className="text-base font-semibold">設定</h1>
          <span className="text-neutral-400">無線機と出力先を決めて「確定して開始」</span>
          <button type="button" className={`${buttonClass} ml-auto`} onClick={rescan}>
            デバイス再検出
          </button>
        </header>
        {showNotice && (
          <div role="alert" className="flex flex-wrap items-center gap-2 rounded border border-amber-600 px-2 py-1">
            <span>ほかの画面で設定が変わりました</span>
            <button type="button" className={buttonClass} onClick={reread}>
              読み直す
            </button>
            <small className="text-neutral-400">押すと、編集中の内容は捨てられます</small>
          </div>
        )}
        {enumErrors.length > 0 && <div className="text-amber-400">{`列挙エラー: ${enumErrors.join(" / ")}`}</div>}
        <section aria-labelledby="settings-radios" className="flex flex-col gap-2">
          <div className="flex items-center gap-3">
            <h2 id="settings-radios" className="font-semibold">
              無線機
            </h2>
            <button
              type="button"
              className={buttonClass}
              onClick={() => edit({ ...work, radios: [...work.radios, newRadio(work, devices, Date.now())] })}
            >
              ＋ 無線機を追加
            </button>
          </div>
          {work.radios.length === 0 && <div className="text-neutral-400">無線機がありません。「＋ 無線機を追加」から始めてください。</div>}
          {work.radios.map((r) => (
            <RadioCard
              key={r.id}
              radio={r}
              devices={devices}
              presets={presets}
              errors={applyErrors.filter((e) => e.radio === r.id).map(configErrorText)}
              dropping={dropTarget === r.id}
              onChange={editRadio}
              onRemove={() => edit({ ...work, radios: work.radios.filter((x) => x.id !== r.id) })}
              working={working}
            />
          ))}
          <SoapyStatusLine />
        </section>
        <OutputSection config={work} onChange={edit} />
        <DisplaySection config={work} onChange={edit} />
        {globalErrors.length > 0 && (
          <ul aria-label="設定のエラー" className="text-red-400">
            {globalErrors.map((e, i) => (
              <li key={i}>{configErrorText(e)}</li>
            ))}
          </ul>
        )}
        <ServicesSections />
      </div>
      <footer className="flex flex-wrap items-center gap-3 border-t border-neutral-800 px-3 py-2">
        <span className="text-xs text-neutral-400">設定はアプリの設定フォルダに自動保存されます</span>
        <span className="ml-auto" />
        {canCancel && (
          <button type="button" className={buttonClass} onClick={close}>
            キャンセル
          </button>
        )}
        <button
          type="button"
          className="rounded border border-sky-500 bg-sky-800 px-3 py-0.5 font-semibold hover:bg-sky-700 disabled:opacity-50"
          disabled={applying || work.radios.length === 0 || config === defaultConfig}
          onClick={() => void commit()}
        >
          {anyActive ? "確定して反映 →" : "確定して開始 →"}
        </button>
      </footer>
      <ToastList />
    </div>
  );
}
