import { useConnected } from "../lib/transport";

export const BANNER_TEXT = "サーバーに接続できません。つなぎ直しています…";

export function ConnectionBanner() {
  const connected = useConnected();
  if (connected) return null;
  return (
    <div role="status" className="w-full bg-red-800 px-3 py-1 text-center text-white">
      {BANNER_TEXT}
    </div>
  );
}
