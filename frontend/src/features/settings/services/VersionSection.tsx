import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { errorText, getTransport } from "../../../lib/transport";
import { appStore, useApp } from "../../../stores/appStore";
import { BetaBadge } from "../../../components/UpdateBanner";
import { checkForUpdate, runUpdate } from "../../../stores/updateOps";
import { isUpdateBusy, isUpdateRunning } from "../../../stores/updateReducer";
import { buttonClass } from "../../../components/styles";

const OssLicensesDialog = lazy(() => import("./OssLicensesDialog").then((m) => ({ default: m.OssLicensesDialog })));

interface UpdateSettings {
  beta: boolean;
  current_prerelease: boolean;
  configured: boolean;
}

const unknownSettings: UpdateSettings = { beta: false, current_prerelease: false, configured: false };

function useMounted() {
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  return mounted;
}

// The program's version, the update check, going back to the stable version, the beta channel and the notices.
export function VersionSection() {
  const t = getTransport();
  const update = useApp((s) => s.update);
  const [version, setVersion] = useState<string | null>(null);
  const [settings, setSettings] = useState<UpdateSettings | null>(null);
  const [savingBeta, setSavingBeta] = useState(false);
  const [lookingStable, setLookingStable] = useState(false);
  const [noStable, setNoStable] = useState(false);
  const [confirmStable, setConfirmStable] = useState<string | null>(null);
  const [notices, setNotices] = useState(false);
  const mounted = useMounted();

  useEffect(() => {
    t.appVersion().then(
      (v) => mounted.current && setVersion(String(v)),
      () => {},
    );
    t.updateSettings().then(
      (s) => mounted.current && setSettings({ ...unknownSettings, ...s }),
      () => mounted.current && setSettings(unknownSettings),
    );
  }, [t, mounted]);

  const running = isUpdateRunning(update);
  const sectionBusy = running || savingBeta || lookingStable;

  const setBeta = async (beta: boolean) => {
    if (!settings) return;
    const old = settings.beta;
    setSettings({ ...settings, beta });
    setSavingBeta(true);
    try {
      await t.setUpdateBeta(beta);
    } catch (e) {
      if (mounted.current) setSettings((s) => (s ? { ...s, beta: old } : s));
      appStore.getState().toast(`ベータ版の受け取りの設定を保存できません: ${errorText(e)}`);
      return;
    } finally {
      if (mounted.current) setSavingBeta(false);
    }
    await checkForUpdate(true);
  };

  const lookForStable = async () => {
    setLookingStable(true);
    setNoStable(false);
    try {
      const found = await t.updateCheck("stable");
      if (!mounted.current) return;
      if (found) setConfirmStable(found.version);
      else setNoStable(true);
    } catch (e) {
      appStore.getState().toast(`正式版の確認に失敗: ${errorText(e)}`);
    } finally {
      if (mounted.current) setLookingStable(false);
    }
  };

  const configured = settings?.configured === true;

  return (
    <section aria-labelledby="settings-version" className="flex flex-col gap-2">
      <h2 id="settings-version" className="sr-only">
        バージョン
      </h2>
      <div className="flex flex-wrap items-center gap-3">
        <span data-app-version>
          {`バージョン ${version ?? "…"}`}
          {configured && settings?.current_prerelease && <BetaBadge />}
        </span>
        {settings && !configured && <span className="text-neutral-400">更新確認先が未設定のビルドです</span>}
        {configured && (
          <button type="button" className={buttonClass} disabled={!settings || sectionBusy} onClick={() => void checkForUpdate(true)}>
            {running ? "確認中…" : "更新を確認"}
          </button>
        )}
        {configured && settings?.current_prerelease && (
          <button type="button" className={buttonClass} disabled={sectionBusy} onClick={() => void lookForStable()}>
            正式版に戻す
          </button>
        )}
        {update.kind === "none" && <span className="text-neutral-300">最新のバージョンです</span>}
        {noStable && <span className="text-amber-400">戻せる正式版が見つかりません</span>}
        <button type="button" className={buttonClass} onClick={() => setNotices(true)}>
          オープンソースライセンス
        </button>
      </div>
      {configured && (
        <label className="flex flex-wrap items-center gap-1">
          <input type="checkbox" checked={settings.beta} disabled={sectionBusy} onChange={(e) => void setBeta(e.target.checked)} />
          ベータ版も受け取る
          <small className="text-neutral-400">（正式版の前の版が届きます。不具合を含むことがあります）</small>
        </label>
      )}
      {confirmStable !== null && (
        <div role="alertdialog" aria-label="正式版に戻す" className="flex flex-wrap items-center gap-2 rounded border border-amber-600 px-2 py-1">
          <span>{`正式版 ${confirmStable} に戻します。受信を止めて再起動します。設定が初期値に戻ることがあります。`}</span>
          <button type="button" className={buttonClass} onClick={() => setConfirmStable(null)}>
            キャンセル
          </button>
          <button
            type="button"
            className={buttonClass}
            disabled={isUpdateBusy(update)}
            onClick={() => {
              const v = confirmStable;
              setConfirmStable(null);
              void runUpdate({ type: "rollback", version: v });
            }}
          >
            戻す
          </button>
        </div>
      )}
      {notices && (
        <Suspense fallback={null}>
          <OssLicensesDialog onClose={() => setNotices(false)} />
        </Suspense>
      )}
    </section>
  );
}
