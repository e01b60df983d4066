// A path typed into a settings field: the program checks it when the field loses focus (on the web console,
// where no file dialog picks it), and the answer counts only while the field still holds the path asked about.

import { useRef, useState } from "react";
import { errorText, getTransport } from "../../lib/transport";

export function usePathCheck(path: string, kind: "dir" | "cu8") {
  const [error, setError] = useState<string | null>(null);
  const pathRef = useRef(path);
  pathRef.current = path;
  const check = () => {
    const asked = path;
    getTransport()
      .checkPath(asked, kind)
      .then(
        () => {
          if (pathRef.current === asked) setError(null);
        },
        (e) => {
          if (pathRef.current === asked) setError(errorText(e));
        },
      );
  };
  return { error, setError, check };
}

// Below the field: where the path lives on the web console, and the check's refusal.
export function PathNotes({ native, error }: { native: boolean; error: string | null }) {
  return (
    <>
      {!native && <div className="text-xs text-neutral-400">サーバーの上のパスを入力します</div>}
      {error !== null && (
        <div role="alert" className="text-red-400">
          {error}
        </div>
      )}
    </>
  );
}
