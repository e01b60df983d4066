// Today's business day: the local date, one day earlier before the configured boundary hour.

export function businessDayOf(now: Date, boundaryHour: number): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (now.getHours() < boundaryHour ? 1 : 0));
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}
