// The business day whose calls are listed, or why there is none to choose.

import { dayKey, type CallList } from "./callList";

export function DaySelect({ list, onDay }: { list: CallList; onDay: (dayId: string) => void }) {
  return list.days.length > 0 ? (
    <select
      aria-label="営業日"
      className="rounded border border-neutral-600 bg-neutral-900 px-1"
      value={list.dayId}
      onChange={(e) => onDay(e.target.value)}
    >
      {list.days.map((d) => (
        <option key={dayKey(d)} value={dayKey(d)}>
          {d.label}
        </option>
      ))}
    </select>
  ) : (
    <span>{list.error !== null ? `一覧を読めませんでした: ${list.error}` : "記録がありません"}</span>
  );
}
