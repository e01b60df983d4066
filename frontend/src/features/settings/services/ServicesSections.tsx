import { useEffect, useState } from "react";
import { getTransport, type ServerInfo } from "../../../lib/transport";
import { AudioOutputSection } from "./AudioOutputSection";
import { DiagnosticsSection } from "./DiagnosticsSection";
import { VersionSection } from "./VersionSection";
import { WebConsoleSection } from "./WebConsoleSection";

// Asked once for the page's life: the answer cannot change without the page reloading itself.
let serverInfoAsked: Promise<ServerInfo> | null = null;
function serverInfoOnce(): Promise<ServerInfo> {
  serverInfoAsked ??= getTransport()
    .serverInfo()
    .catch((e) => {
      serverInfoAsked = null;
      throw e;
    });
  return serverInfoAsked;
}

export function forgetServerInfoForTests(): void {
  serverInfoAsked = null;
}

// In a browser: a server that updates itself ("headless") would be updated from here; the desktop program's
// console never does, so for it this shows nothing.
export function ServerUpdateSection() {
  const [info, setInfo] = useState<ServerInfo | null>(null);
  useEffect(() => {
    let current = true;
    serverInfoOnce().then(
      (i) => {
        if (current) setInfo(i);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, []);
  if (info?.mode !== "headless") return null;
  return (
    <section aria-labelledby="settings-server-update" className="flex flex-col gap-2">
      <h2 id="settings-server-update" className="font-semibold">
        サーバーの更新
      </h2>
      <div>{`サーバーのバージョン ${info.version}`}</div>
    </section>
  );
}

// The program's own services, below the receiving configuration; each takes effect at once.
export function ServicesSections() {
  const native = getTransport().native;
  return (
    <>
      {native && <WebConsoleSection />}
      <AudioOutputSection />
      {native && <DiagnosticsSection />}
      {!native && <ServerUpdateSection />}
      {native && <VersionSection />}
    </>
  );
}
