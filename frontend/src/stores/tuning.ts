// The user's voice clean-up values: edited at once in the page, saved a moment after the last change, one save
// at a time, the last change always saved.

import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import { errorText, getTransport, type VoiceTuning } from "../lib/transport";

export type { VoiceSpeed, VoiceTuning } from "../lib/transport";

export const defaultTuning: VoiceTuning = {
  auto: true,
  agc_enabled: true,
  target_dbfs: -20,
  max_boost_db: 24,
  speed: "normal",
  gate_dbfs: -55,
  fixed_gain_db: 0,
  noise_reduction: 0,
  low_cut_hz: 200,
  high_cut_hz: 4000,
  presence_db: 0,
  compression: 0,
};

export const SAVE_DELAY_MS = 100;

export interface TuningState {
  params: VoiceTuning;
  error: string | null;
  loaded: boolean;
  load: () => Promise<void>;
  set: (patch: Partial<VoiceTuning>) => void;
  resetFilters: () => void;
  clearChannels: () => Promise<void>;
}

export interface TuningTimers {
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

const realTimers: TuningTimers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export function createTuningStore(timers: TuningTimers = realTimers) {
  let edits = 0;
  let timer: unknown = null;
  let saving = false;
  let again = false;

  const store = createStore<TuningState>()((setState, get) => {
    const save = async (): Promise<void> => {
      if (saving) {
        again = true;
        return;
      }
      saving = true;
      try {
        await getTransport().setVoiceTuning(get().params);
        setState({ error: null });
      } catch (e) {
        setState({ error: errorText(e) });
      } finally {
        saving = false;
      }
      if (again) {
        again = false;
        await save();
      }
    };

    const set = (patch: Partial<VoiceTuning>) => {
      edits++;
      setState({ params: { ...get().params, ...patch } });
      if (timer !== null) timers.clearTimeout(timer);
      timer = timers.setTimeout(() => {
        timer = null;
        void save();
      }, SAVE_DELAY_MS);
    };

    return {
      params: defaultTuning,
      error: null,
      loaded: false,
      load: async () => {
        setState({ loaded: false });
        const editsAtStart = edits;
        const busyAtStart = timer !== null || saving;
        try {
          const answer = await getTransport().getVoiceTuning();
          const busyNow = timer !== null || saving;
          if (edits === editsAtStart && !busyAtStart && !busyNow) setState({ params: { ...defaultTuning, ...answer }, error: null });
          setState({ loaded: true });
        } catch (e) {
          setState({ error: errorText(e) });
        }
      },
      set,
      resetFilters: () =>
        set({
          noise_reduction: defaultTuning.noise_reduction,
          low_cut_hz: defaultTuning.low_cut_hz,
          high_cut_hz: defaultTuning.high_cut_hz,
          presence_db: defaultTuning.presence_db,
          compression: defaultTuning.compression,
        }),
      clearChannels: async () => {
        try {
          await getTransport().clearChannelGains();
          setState({ error: null });
        } catch (e) {
          setState({ error: errorText(e) });
        }
      },
    };
  });
  return store;
}

export const tuningStore = createTuningStore();

export function useTuning<T>(select: (s: TuningState) => T): T {
  return useStore(tuningStore, select);
}
