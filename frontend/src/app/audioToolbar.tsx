// The audio controls' place in the toolbar, and the engine calls of its start and stop button.

import { toolbarAudio, toolbarSlots } from "./Toolbar";
import { audioEngine } from "../lib/audio";
import { AudioControls } from "../components/AudioControls";

function ToolbarAudioControls({ compact, perChannel }: { compact: boolean; perChannel: boolean }) {
  return <AudioControls compact={compact} perWave={perChannel} />;
}

export function installAudioToolbar(): void {
  toolbarSlots.audio = ToolbarAudioControls;
  toolbarAudio.resume = () => audioEngine.resume();
  toolbarAudio.stop = () => audioEngine.stop();
}
