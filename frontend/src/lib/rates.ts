// Texts and colours of the live figures shared by the reception panel, the channel table and the constellation.

export function rateText(rate: number | null): string {
  return rate === null ? "—" : `${Math.round(rate * 100)}%`;
}

export function rateClass(rate: number | null): string {
  if (rate === null) return "text-neutral-500";
  if (rate < 0.5) return "text-red-400";
  if (rate < 0.9) return "text-amber-400";
  return "text-green-400";
}

export function dbText(db: number | null, unit = true): string {
  if (db === null) return "—";
  const sign = db >= 0 ? "+" : "−";
  return `${sign}${Math.abs(Math.round(db))}${unit ? " dB" : ""}`;
}
