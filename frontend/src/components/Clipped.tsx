// A text of one line that may be cut with an ellipsis. It asks for its whole width but holds on to none of it (its
// grid track's minimum is `min`, 0 unless given), so a row or table short of room narrows it and leaves its
// neighbours as they are.

export function Clipped({ text, title, min }: { text: string; title?: string; min?: string }) {
  return (
    <span className="grid grid-cols-[minmax(0,max-content)]" style={min ? { minWidth: min } : undefined}>
      <span className="truncate" title={title}>
        {text}
      </span>
    </span>
  );
}
