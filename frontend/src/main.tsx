import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { startLocalPrefsSync } from "./app/storeSync";
import "./index.css";

// One listener per page, for the life of the page.
startLocalPrefsSync().catch((e) => console.error("ウィンドウ間の同期に失敗", e));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
