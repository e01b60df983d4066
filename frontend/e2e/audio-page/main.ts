// The page's audio modules alone, handed to the browser tests and the bench: the engine, its listener's side and
// the transport the page found (the desktop bridge when the test put one in).

import * as audio from "../../src/lib/audio";
import { getTransport } from "../../src/lib/transport";

const w = window as unknown as Record<string, unknown>;
w.audio = audio;
w.transport = getTransport();
w.audioPageReady = true;
