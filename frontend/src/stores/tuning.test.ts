import { describe, expect, it } from "vitest";
import { deferred, installTransport, settle, type Deferred } from "../testing/fakeTransport";
import { createTuningStore, defaultTuning, type VoiceTuning } from "./tuning";

// One pending timer the test fires by hand.
function rig() {
  let pending: (() => void) | null = null;
  const saves: VoiceTuning[] = [];
  const answers: Deferred<void>[] = [];
  const loads: Deferred<unknown>[] = [];
  installTransport({
    setVoiceTuning: (params: unknown) => {
      saves.push(params as VoiceTuning);
      const d = deferred<void>();
      answers.push(d);
      return d.promise;
    },
    getVoiceTuning: () => {
      const d = deferred<unknown>();
      loads.push(d);
      return d.promise;
    },
  });
  const store = createTuningStore({
    setTimeout: (fn) => {
      pending = fn;
      return fn;
    },
    clearTimeout: (id) => {
      if (pending === id) pending = null;
    },
  });
  return {
    store,
    saves,
    answers,
    loads,
    fire: async () => {
      const fn = pending;
      pending = null;
      fn?.();
      await settle();
    },
    get timerPending() {
      return pending !== null;
    },
  };
}

describe("voice tuning store", () => {
  it("saves ten quick changes once, with the last value", async () => {
    const r = rig();
    for (let v = 5; v <= 50; v += 5) r.store.getState().set({ noise_reduction: v });
    expect(r.store.getState().params.noise_reduction).toBe(50);
    expect(r.saves).toEqual([]);
    await r.fire();
    expect(r.saves.map((p) => p.noise_reduction)).toEqual([50]);
  });

  it("saves a change made during a running save right after it, one save in flight", async () => {
    const r = rig();
    r.store.getState().set({ compression: 10 });
    await r.fire();
    r.store.getState().set({ compression: 20 });
    await r.fire();
    r.store.getState().set({ compression: 30 });
    await r.fire();
    expect(r.saves.length).toBe(1);
    r.answers[0]!.resolve();
    await settle();
    expect(r.saves.map((p) => p.compression)).toEqual([10, 30]);
    r.answers[1]!.resolve();
    await settle();
    expect(r.saves.length).toBe(2);
  });

  it("keeps refused edits, shows the error and saves again on the next change", async () => {
    const r = rig();
    r.store.getState().set({ presence_db: 6 });
    await r.fire();
    r.answers[0]!.reject(new Error("書き込めません"));
    await settle();
    expect(r.store.getState()).toMatchObject({ error: "書き込めません" });
    expect(r.store.getState().params.presence_db).toBe(6);
    r.store.getState().set({ presence_db: 7 });
    await r.fire();
    r.answers[1]!.resolve();
    await settle();
    expect(r.store.getState().error).toBeNull();
  });

  it("load takes the answer only when nothing was edited meanwhile", async () => {
    const r = rig();
    const server = { ...defaultTuning, auto: false, noise_reduction: 40 };
    void r.store.getState().load();
    expect(r.store.getState().loaded).toBe(false);
    r.loads[0]!.resolve(server);
    await settle();
    expect(r.store.getState()).toMatchObject({ loaded: true, params: server });

    void r.store.getState().load();
    r.store.getState().set({ noise_reduction: 80 });
    r.loads[1]!.resolve(server);
    await settle();
    expect(r.store.getState().loaded).toBe(true);
    expect(r.store.getState().params.noise_reduction).toBe(80);

    // A save waiting when the load began wins too, even once it has gone out.
    await r.fire();
    r.answers[0]!.resolve();
    await settle();
    r.store.getState().set({ noise_reduction: 90 });
    void r.store.getState().load();
    await r.fire();
    r.answers[1]!.resolve();
    await settle();
    r.loads[2]!.resolve(server);
    await settle();
    expect(r.store.getState().params.noise_reduction).toBe(90);
  });

  it("a failed load shows the error and stays not loaded", async () => {
    const r = rig();
    void r.store.getState().load();
    r.loads[0]!.reject(new Error("届きません"));
    await settle();
    expect(r.store.getState()).toMatchObject({ loaded: false, error: "届きません" });
  });

  it("resetFilters puts the five filters back to their defaults and saves them", async () => {
    const r = rig();
    r.store.getState().set({ noise_reduction: 50, low_cut_hz: 0, high_cut_hz: 3000, presence_db: 9, compression: 70, fixed_gain_db: 6 });
    r.store.getState().resetFilters();
    await r.fire();
    expect(r.saves).toEqual([{ ...defaultTuning, fixed_gain_db: 6 }]);
  });
});
