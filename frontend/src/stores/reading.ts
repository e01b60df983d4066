// Today's reading of the data link by subject: the trains heard and the written notices, kept per business day,
// plus the page's shared business-day rules.

import type { DataRecord } from "../lib/transport";

export const TRAIN_EVENT_CAP = 500;
export const NOTICE_CAP = 1_000;
export const STALE_MS = 3_600_000;

export const trainKinds = [
  "registration",
  "call",
  "call_radio",
  "call_setup",
  "notice",
  "report_a",
  "report_b",
  "report_c",
] as const;
const trainKindSet = new Set<string>(trainKinds);

export interface TrainEntry {
  trainNo: string;
  car: string | null;
  station: string | null;
  lastKind: string;
  lastSummary: string;
  lastTs: string;
  count: number;
  dirs: string[];
  events: DataRecord[];
}

export interface Reading {
  // A Map keeps the order in which the numbers first appeared, which plain objects do not for numeric keys.
  trains: Map<string, TrainEntry>;
  notices: DataRecord[];
  readingDay: string | null;
  readingClockMs: number;
}

export function emptyReading(): Reading {
  return { trains: new Map(), notices: [], readingDay: null, readingClockMs: 0 };
}

// ---- business days (texts compare in date order) ----

const pad2 = (n: number) => String(n).padStart(2, "0");

export function addDays(date: string, n: number): string {
  const d = new Date(`${date}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + n);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`;
}

// The timestamp's own date and hour as written; its offset is not applied.
export function businessDay(ts: string, boundaryHour: number): string {
  const date = ts.slice(0, 10);
  const t = ts.indexOf("T");
  const hour = Number(ts.slice(t + 1, t + 3));
  return hour < boundaryHour ? addDays(date, -1) : date;
}

export function currentBusinessDay(boundaryHour: number, now: Date = new Date()): string {
  const local = `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}T${pad2(now.getHours())}`;
  return businessDay(local, boundaryHour);
}

// ---- helpers over records ----

function detailOf(rec: DataRecord): Record<string, unknown> | null {
  const d = rec.detail;
  return typeof d === "object" && d !== null && !Array.isArray(d) ? (d as Record<string, unknown>) : null;
}

const text = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v : null);

export function trainNoOf(rec: DataRecord): string | null {
  if (!trainKindSet.has(rec.kind)) return null;
  return text(detailOf(rec)?.train_no);
}

function carOf(d: Record<string, unknown>): string | null {
  const parts = [text(d.class_label), text(d.formation)].filter((x): x is string => x !== null);
  return parts.length > 0 ? parts.join(" ") : null;
}

function stationOf(d: Record<string, unknown>): string | null {
  const s = d.station;
  if (typeof s === "object" && s !== null && !Array.isArray(s)) {
    const o = s as Record<string, unknown>;
    return text(o.station) ?? text(o.hex);
  }
  return text(s);
}

export function isTrainStale(entry: TrainEntry, nowMs: number): boolean {
  return nowMs - Date.parse(entry.lastTs) >= STALE_MS;
}

export function trainsByRecency(trains: Map<string, TrainEntry>): TrainEntry[] {
  return [...trains.values()]
    .map((e) => ({ e, t: Date.parse(e.lastTs) }))
    .sort((a, b) => b.t - a.t)
    .map((x) => x.e);
}

// ---- the trackers ----

// One pass over records copies each touched member once and then works on the copy; `owned` holds the train
// entries created by this pass, which may be changed in place.
interface Pass {
  r: Reading;
  trainsCopied: boolean;
  noticesCopied: boolean;
  owned: Set<TrainEntry>;
}

// A record that no check confirmed may name a train that was never sent: it joins a train already heard, but
// makes no entry of its own.
const isUnverified = (rec: DataRecord) => detailOf(rec)?.reception === "unverified";

function trackTrain(p: Pass, rec: DataRecord): void {
  const no = trainNoOf(rec);
  if (no === null) return;
  if (!p.r.trains.has(no) && isUnverified(rec)) return;
  if (!p.trainsCopied) {
    p.r.trains = new Map(p.r.trains);
    p.trainsCopied = true;
  }
  const prev = p.r.trains.get(no);
  let e: TrainEntry;
  if (prev && p.owned.has(prev)) e = prev;
  else {
    e = prev
      ? { ...prev, dirs: [...prev.dirs], events: prev.events.slice() }
      : { trainNo: no, car: null, station: null, lastKind: "", lastSummary: "", lastTs: "", count: 0, dirs: [], events: [] };
    p.owned.add(e);
    p.r.trains.set(no, e);
  }
  if (rec.kind === "registration") {
    const d = detailOf(rec)!;
    e.car = carOf(d) ?? e.car;
    e.station = stationOf(d) ?? e.station;
  }
  e.lastKind = rec.kind;
  e.lastSummary = rec.summary;
  e.lastTs = rec.ts;
  e.count += 1;
  if ((rec.dir === "down" || rec.dir === "up") && !e.dirs.includes(rec.dir)) e.dirs.push(rec.dir);
  e.events.unshift(rec);
  if (e.events.length > TRAIN_EVENT_CAP) e.events.length = TRAIN_EVENT_CAP;
}

const messageIdOf = (rec: DataRecord): string | number | null => {
  const id = detailOf(rec)?.message_id;
  return typeof id === "string" || typeof id === "number" ? id : null;
};

const isWhole = (rec: DataRecord) => {
  const d = detailOf(rec);
  return d?.complete === true && d.reception === "verified";
};

function trackNotice(p: Pass, rec: DataRecord): void {
  if (rec.kind !== "notice" && rec.kind !== "notice_fragment") return;
  const id = messageIdOf(rec);
  const at = id === null ? -1 : p.r.notices.findIndex((n) => messageIdOf(n) === id);
  if (at >= 0 && isWhole(p.r.notices[at]) && !isWhole(rec)) return;
  if (!p.noticesCopied) {
    p.r.notices = p.r.notices.slice();
    p.noticesCopied = true;
  }
  if (at >= 0) p.r.notices.splice(at, 1);
  p.r.notices.unshift(rec);
  if (p.r.notices.length > NOTICE_CAP) p.r.notices.length = NOTICE_CAP;
}

// Takes the records in order; members that did not change keep their identity.
export function advanceReading(reading: Reading, records: readonly DataRecord[], boundaryHour: number): Reading {
  const p: Pass = { r: { ...reading }, trainsCopied: false, noticesCopied: false, owned: new Set() };
  for (const rec of records) {
    const ms = typeof rec.ts === "string" ? Date.parse(rec.ts) : NaN;
    if (Number.isNaN(ms)) continue;
    const day = businessDay(rec.ts, boundaryHour);
    if (p.r.readingDay === null) p.r.readingDay = day;
    else if (day > p.r.readingDay) {
      p.r.readingDay = day;
      p.r.trains = new Map();
      p.r.notices = [];
      p.trainsCopied = p.noticesCopied = true;
      p.owned.clear();
    } else if (day < p.r.readingDay) continue;
    if (ms > p.r.readingClockMs) p.r.readingClockMs = ms;
    trackTrain(p, rec);
    trackNotice(p, rec);
  }
  const r = p.r;
  if (
    r.trains === reading.trains &&
    r.notices === reading.notices &&
    r.readingDay === reading.readingDay &&
    r.readingClockMs === reading.readingClockMs
  )
    return reading;
  return r;
}

// One word can carry two records of a kind (the calls of two trains) with the same receiver, channel, index and
// time; the summary tells them apart, while a record read back again has the same summary as well.
const recordKey = (r: DataRecord) => `${r.radio}|${r.ch}|${r.si}|${r.kind}|${r.ts}|${r.summary}`;

// Merges what the trackers hold with records read back from today's file: a record seen live and read again
// counts once.
export function rebuildReading(reading: Reading, records: readonly DataRecord[], boundaryHour: number): Reading {
  const seen = new Set<string>();
  const gathered: { rec: DataRecord; ms: number }[] = [];
  const take = (rec: DataRecord) => {
    const key = recordKey(rec);
    if (seen.has(key)) return;
    seen.add(key);
    const ms = typeof rec.ts === "string" ? Date.parse(rec.ts) : NaN;
    if (!Number.isNaN(ms)) gathered.push({ rec, ms });
  };
  for (const train of reading.trains.values()) train.events.forEach(take);
  reading.notices.forEach(take);
  records.forEach(take);
  gathered.sort((a, b) => a.ms - b.ms);
  const start: Reading = {
    trains: new Map(),
    notices: [],
    readingDay: reading.readingDay,
    readingClockMs: reading.readingClockMs,
  };
  return advanceReading(
    start,
    gathered.map((g) => g.rec),
    boundaryHour,
  );
}
