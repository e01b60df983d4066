// The channel rows of the preset editor: new ids, id renewal with the pairs following, removal, the rename map
// and the numbers as they go to the server.

export interface EditChannel {
  id: string;
  name: string;
  freq_hz: number;
  direction: "down" | "up";
  kind: "data" | "common" | "voice";
  pair: string | null;
  group: string;
}

export interface Row {
  key: number;
  // The id the row had when the editor opened; null for a row added in the editor.
  start: string | null;
  ch: EditChannel;
}

export interface EditorBody {
  label: string;
  center_hz: number;
  tables: string;
  channels: EditChannel[];
}

const ID_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";

// One above the server's 100 GHz limit, so an absurd number is refused there instead of wrapping here.
export const MAX_SENT_HZ = 100_000_000_001;

export function newChannelId(taken: ReadonlySet<string>, random: () => number = Math.random): string {
  for (;;) {
    let id = "c";
    for (let i = 0; i < 8; i++) id += ID_CHARS[Math.min(Math.floor(random() * 36), 35)];
    if (!taken.has(id)) return id;
  }
}

export function toEditChannel(c: Record<string, unknown>): EditChannel {
  return {
    id: String(c.id ?? ""),
    name: typeof c.name === "string" ? c.name : "",
    freq_hz: typeof c.freq_hz === "number" ? c.freq_hz : 0,
    direction: c.direction === "up" ? "up" : "down",
    kind: c.kind === "common" || c.kind === "voice" ? c.kind : "data",
    pair: typeof c.pair === "string" ? c.pair : null,
    group: typeof c.group === "string" ? c.group : "",
  };
}

export function rowsOf(channels: readonly Record<string, unknown>[], firstKey = 0): Row[] {
  return channels.map((c, i) => {
    const ch = toEditChannel(c);
    return { key: firstKey + i, start: ch.id, ch };
  });
}

function takenIds(rows: readonly Row[], startIds: ReadonlySet<string>): Set<string> {
  const s = new Set(startIds);
  for (const r of rows) s.add(r.ch.id);
  return s;
}

export function addRow(rows: readonly Row[], startIds: ReadonlySet<string>, key: number, random?: () => number): Row[] {
  const id = newChannelId(takenIds(rows, startIds), random);
  return [...rows, { key, start: null, ch: { id, name: "", freq_hz: 0, direction: "down", kind: "data", pair: null, group: "" } }];
}

// A change of frequency, kind or direction makes a channel of the preset a different channel: it gets a new id
// (once), and the rows paired with it follow. Name, group and pair are only its description.
export function editRow(
  rows: readonly Row[],
  index: number,
  patch: Partial<Omit<EditChannel, "id">>,
  startIds: ReadonlySet<string>,
  random?: () => number,
): Row[] {
  const row = rows[index];
  const merged = { ...row.ch, ...patch };
  const renew =
    startIds.has(row.ch.id) &&
    (merged.freq_hz !== row.ch.freq_hz || merged.kind !== row.ch.kind || merged.direction !== row.ch.direction);
  if (!renew) return rows.map((r, i) => (i === index ? { ...r, ch: merged } : r));
  const old = row.ch.id;
  const id = newChannelId(takenIds(rows, startIds), random);
  return rows.map((r, i) => {
    if (i === index) return { ...r, ch: { ...merged, id } };
    return r.ch.pair === old ? { ...r, ch: { ...r.ch, pair: id } } : r;
  });
}

export function removeRow(rows: readonly Row[], index: number): Row[] {
  const gone = rows[index].ch.id;
  return rows
    .filter((_, i) => i !== index)
    .map((r) => (r.ch.pair === gone ? { ...r, ch: { ...r.ch, pair: null } } : r));
}

export function renameMap(rows: readonly Row[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const r of rows) if (r.start !== null && r.start !== r.ch.id) out[r.start] = r.ch.id;
  return out;
}

// Whole numbers of at least 0 go as they are, capped; anything else goes as 0, which the server refuses.
export function sentHz(v: number): number {
  return Number.isInteger(v) && v >= 0 ? Math.min(v, MAX_SENT_HZ) : 0;
}

export function bodyToSend(label: string, center_hz: number, tables: string, rows: readonly Row[]): EditorBody {
  return {
    label,
    center_hz: sentHz(center_hz),
    tables,
    channels: rows.map((r) => ({ ...r.ch, freq_hz: sentHz(r.ch.freq_hz) })),
  };
}
