// The recorded calls of the output folder by business day, and the small texts their rows show.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, getTransport, type CallRecord } from "../../lib/transport";

export interface CallDay {
  day: string;
  replay: boolean;
  label: string;
}

export type CallEntry = CallRecord;

export const dayKey = (d: { day: string; replay: boolean }) => `${d.day}|${d.replay ? "replay" : ""}`;

// The distinct (day, replay) pairs of the WAV files: newest day first, a live day before its replay.
export function callDays(files: Record<string, unknown>[]): CallDay[] {
  const seen = new Map<string, CallDay>();
  for (const f of files) {
    if (f.kind !== "wav" || typeof f.business_day !== "string") continue;
    const d = { day: f.business_day, replay: f.replay === true };
    const key = dayKey(d);
    if (!seen.has(key)) seen.set(key, { ...d, label: d.replay ? `${d.day}（再生）` : d.day });
  }
  return [...seen.values()].sort((a, b) => (a.day === b.day ? Number(a.replay) - Number(b.replay) : a.day < b.day ? 1 : -1));
}

// Newest start first; a time that does not parse sorts last.
export function sortCalls(calls: CallEntry[]): CallEntry[] {
  const at = (c: CallEntry) => {
    const t = Date.parse(c.started_at);
    return Number.isNaN(t) ? -Infinity : t;
  };
  return [...calls].sort((a, b) => at(b) - at(a));
}

const two = (n: number) => String(n).padStart(2, "0");

export function clockTime(text: string): string {
  const t = new Date(text);
  if (Number.isNaN(t.getTime())) return text;
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

export function minutesSeconds(seconds: number): string {
  const s = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

export function trainNosText(nos: string[] | undefined): string {
  return (nos ?? []).join("、");
}

function asCall(v: Record<string, unknown>): CallEntry {
  return {
    name: String(v.name ?? ""),
    channel: String(v.channel ?? ""),
    started_at: String(v.started_at ?? ""),
    duration_sec: typeof v.duration_sec === "number" ? v.duration_sec : 0,
    train_nos: Array.isArray(v.train_nos) ? v.train_nos.map(String) : [],
  };
}

export interface CallList {
  days: CallDay[];
  dayId: string;
  setDay: (key: string) => void;
  calls: CallEntry[];
  error: string | null;
  reload: () => void;
}

export function useCallList(): CallList {
  const [files, setFiles] = useState<Record<string, unknown>[]>([]);
  const [chosen, setChosen] = useState<string | null>(null);
  const [calls, setCalls] = useState<CallEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [round, setRound] = useState(0);
  const alive = useRef(true);
  const filesReq = useRef(0);
  const callsReq = useRef(0);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    const mine = ++filesReq.current;
    getTransport()
      .listOutputFiles()
      .then(
        (list) => {
          if (!alive.current || mine !== filesReq.current) return;
          setFiles(Array.isArray(list) ? list : []);
          setError(null);
        },
        (e) => {
          if (!alive.current || mine !== filesReq.current) return;
          setError(errorText(e));
        },
      );
  }, [round]);

  const days = callDays(files);
  const dayId = chosen !== null && days.some((d) => dayKey(d) === chosen) ? chosen : days[0] ? dayKey(days[0]) : "";
  const day = days.find((d) => dayKey(d) === dayId);

  useEffect(() => {
    const mine = ++callsReq.current;
    if (!day) {
      setCalls([]);
      return;
    }
    getTransport()
      .listCalls(day.day, day.replay)
      .then(
        (list) => {
          if (!alive.current || mine !== callsReq.current) return;
          setCalls(sortCalls((Array.isArray(list) ? list : []).map(asCall)));
          setError(null);
        },
        (e) => {
          if (!alive.current || mine !== callsReq.current) return;
          setError(errorText(e));
        },
      );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the day's key and the reload round decide when to ask again
  }, [dayId, round]);

  const reload = useCallback(() => setRound((n) => n + 1), []);
  return { days, dayId, setDay: setChosen, calls, error, reload };
}
