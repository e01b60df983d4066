import { ToastList } from "../../components/ToastList";
import { useLiveTargets } from "../reception/ReceptionPanel";
import { Dock } from "../shell/Dock";
import { Toolbar } from "../toolbar/Toolbar";
import { UpdateBanner } from "../update/UpdateBanner";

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
