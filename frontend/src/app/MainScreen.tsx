import { ToastList } from "../components/ToastList";
import { useLiveTargets } from "../features/reception/ReceptionPanel";
import { Dock } from "./shell/Dock";
import { Toolbar } from "./Toolbar";
import { UpdateBanner } from "../components/UpdateBanner";

export function MainScreen() {
  useLiveTargets();
  return (
    <div className="flex h-full flex-col">
      <UpdateBanner />
      <Toolbar />
      <Dock />
      <ToastList />
    </div>
  );
}
