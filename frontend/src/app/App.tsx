import { MainRoot } from "./MainRoot";
import { SettingsRoot } from "./SettingsRoot";
import { windowRole } from "./windowRole";

export function App() {
  return windowRole() === "settings" ? <SettingsRoot /> : <MainRoot />;
}
