import { ToastList } from "../../components/ToastList";
import { useLiveTargets } from "../reception/ReceptionPanel";
import { Dock } from "../shell/Dock";
import { Toolbar } from "../toolbar/Toolbar";

export function MainScreen() {
  useLiveTargets();
  return (
    <div className="flex h-full flex-col">
      <Toolbar />
      <Dock />
      <ToastList />
    </div>
  );
}
