// The window's inner size, refreshed on every resize and once more 250 ms after the last one (some shells
// report the final size late). The same object comes back while the size stays.

import { useEffect, useState } from "react";

export interface WindowSize {
  width: number;
  height: number;
}

export const SETTLE_MS = 250;

function current(prev: WindowSize | null): WindowSize {
  const width = window.innerWidth;
  const height = window.innerHeight;
  return prev && prev.width === width && prev.height === height ? prev : { width, height };
}

export function useWindowSize(): WindowSize {
  const [size, setSize] = useState(() => current(null));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const update = () => setSize((prev) => current(prev));
    const onResize = () => {
      update();
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(update, SETTLE_MS);
    };
    window.addEventListener("resize", onResize);
    update();
    return () => {
      window.removeEventListener("resize", onResize);
      if (timer !== null) clearTimeout(timer);
    };
  }, []);
  return size;
}
