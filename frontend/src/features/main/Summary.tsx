// The provisional receiver lines and per-channel counts, shown at the head of the reception panel.

import { useApp } from "../../stores/appStore";
import { receivingDot } from "../../lib/receiving";

function dotOf(state: string): string {
  if (state === "running") return receivingDot.running;
  if (state === "reconnecting" || state === "opening") return receivingDot.reconnecting;
  if (state === "error") return "bg-red-500";
  return receivingDot.stopped;
}

export function Receivers() {
  const radios = useApp((s) => s.config.radios);
  const statuses = useApp((s) => s.statuses);
  const ids = [...new Set([...radios.map((r) => r.id), ...Object.keys(statuses)])];
  return (
    <ul aria-label="受信機" className="flex flex-col gap-1">
      {ids.map((id) => {
        const radio = radios.find((r) => r.id === id);
        const st = statuses[id]?.state;
        return (
          <li key={id} className="flex items-center gap-2">
            <span aria-hidden className={`inline-block h-2 w-2 rounded-full ${dotOf(st?.state ?? "idle")}`} />
            <span>{radio?.label || id}</span>
            <span data-testid={`state-${id}`} className="text-neutral-400">
              {st?.state ?? "idle"}
              {st?.message ? `: ${st.message}` : ""}
            </span>
          </li>
        );
      })}
    </ul>
  );
}

export function Counts() {
  const counts = useApp((s) => s.counts);
  const ids = Object.keys(counts).sort();
  if (ids.length === 0) return null;
  return (
    <table aria-label="チャンネルごとの件数" className="font-mono tabular w-max">
      <thead>
        <tr className="text-neutral-400">
          <th className="pr-4 text-left font-normal">チャンネル</th>
          <th className="pr-4 text-right font-normal">フレーム</th>
          <th className="text-right font-normal">復号</th>
        </tr>
      </thead>
      <tbody>
        {ids.map((id) => (
          <tr key={id} data-testid={`count-${id}`}>
            <td className="pr-4">{id}</td>
            <td className="pr-4 text-right">{counts[id].frames}</td>
            <td className="text-right">{counts[id].events}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

