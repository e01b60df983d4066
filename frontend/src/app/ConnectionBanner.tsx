import { useConnected, useSignedOut } from "../lib/transport";

export const BANNER_TEXT = "サーバーに接続できません。つなぎ直しています…";
export const SIGNED_OUT_TEXT =
  "サーバーがログインを受け付けません（パスワードが変わった可能性があります）。ページを再読み込みして、ログインし直してください";

export function ConnectionBanner() {
  const connected = useConnected();
  const signedOut = useSignedOut();
  if (signedOut)
    return (
      <div role="alert" className="w-full bg-red-800 px-3 py-1 text-center text-white">
        {SIGNED_OUT_TEXT}
      </div>
    );
  if (connected) return null;
  return (
    <div role="status" className="w-full bg-red-800 px-3 py-1 text-center text-white">
      {BANNER_TEXT}
    </div>
  );
}
