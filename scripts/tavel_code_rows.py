#!/usr/bin/python3
"""Builds the 134 rows of the slot code-word check matrix and writes them as hexadecimal texts.

Four rows (0, 1, 132, 133) are fixed by the air interface and copied as they are. The other 130 are not
published; they are filled in here from the structure the known rows and the code show:
  - row j (j = 0..132) ends at position 121 + j, so positions 121..253 are the check positions and the
    matrix has full rank;
  - rows 2..131 follow the x^9 + x^5 + 1 recurrence of the known rows 132 and 133: positions 112 + j,
    116 + j and 121 + j, plus a dense part on the information positions 0..45 and 86..120;
  - the dense parts come from a fixed seeded generator, then bit 1 of every row is set to bit 90 XOR bit 97,
    so that {1, 90, 97} stays a code word as the known rows have it;
  - positions 46..85 and above 253 stay untouched (only row 133 reaches 295 and 297).
Such a fill cannot reproduce the unknown rows themselves: it gives the right structure, not the real checks.

  tavel_code_rows.py            write src/core/tavel/codes/code_rows.inc
  tavel_code_rows.py --print    print the 134 texts, one per line
  tavel_code_rows.py --facts    check the stated facts and print which hold
"""
import os
import random
import sys

N_BITS = 336
N_ROWS = 134
KNOWN = {
    0: "b36a921ec33400000000033970c9e8400000000000000000000000000000000000000000000000000000",
    1: "24e46d3df93c0000000002e4c885ada00000000000000000000000000000000000000000000000000000",
    132: "37f8e5c668640000000000eed276bd800000000000000000000000000000088400000000000000000000",
    133: "37fa4eb246100000000000eed276bd800000000000000000000000000000027800000000014000000000",
}
INFO = list(range(0, 46)) + list(range(86, 121))
SEED = 0x5106


def text_to_row(text):
    row = 0
    for b in range(N_BITS // 8):
        byte = int(text[2 * b:2 * b + 2], 16)
        for k in range(8):
            if byte >> (7 - k) & 1:
                row |= 1 << (8 * b + k)
    return row


def row_to_text(row):
    out = []
    for b in range(N_BITS // 8):
        byte = 0
        for k in range(8):
            if row >> (8 * b + k) & 1:
                byte |= 1 << (7 - k)
        out.append("%02x" % byte)
    return "".join(out)


def bit(row, p):
    return row >> p & 1


def build_rows():
    rng = random.Random(SEED)
    rows = []
    for j in range(N_ROWS):
        if j in KNOWN:
            rows.append(text_to_row(KNOWN[j]))
            continue
        row = 0
        for p in INFO:
            if rng.getrandbits(1):
                row |= 1 << p
        for p in (112 + j, 116 + j, 121 + j):
            row ^= 1 << p
        if bit(row, 1) != (bit(row, 90) ^ bit(row, 97)):
            row ^= 1 << 1
        rows.append(row)
    return rows


def rank(rows):
    basis = {}
    for r in rows:
        while r:
            top = r.bit_length() - 1
            if top not in basis:
                basis[top] = r
                break
            r ^= basis[top]
    return len(basis)


def facts(rows):
    cols = [sum(bit(rows[j], p) << j for j in range(N_ROWS)) for p in range(N_BITS)]
    positions = [p for p in range(N_BITS) if cols[p]]
    single = {}
    for p in positions:
        single.setdefault(cols[p], p)
    pair = {}
    tried = 0
    for a in range(len(positions)):
        for b in range(a + 1, len(positions)):
            tried += 1
            s = cols[positions[a]] ^ cols[positions[b]]
            if s and s not in single and s not in pair:
                pair[s] = (positions[a], positions[b])
    covered = set(range(0, 46)) | set(range(86, 254)) | {295, 297}
    last = [r.bit_length() - 1 for r in rows]
    checks = [
        ("known rows 0, 1, 132, 133 reproduced", all(rows[j] == text_to_row(t) for j, t in KNOWN.items())),
        ("rank 134", rank(rows) == N_ROWS),
        ("row j ends at 121 + j (j = 0..132), row 133 at 297",
         all(last[j] == 121 + j for j in range(133)) and last[133] == 297),
        ("rows 8..132 hold 112+j, 116+j, 121+j and nothing else in 113+j..120+j",
         all(bit(rows[j], 112 + j) and bit(rows[j], 116 + j) and bit(rows[j], 121 + j)
             and not any(bit(rows[j], p) for p in range(113 + j, 121 + j) if p != 116 + j)
             for j in range(8, 133))),
        ("covered positions 0..45, 86..253, 295, 297", set(positions) == covered),
        ("295 and 297 only in row 133, same column", cols[295] == cols[297] == 1 << 133),
        ("single map 215 entries", len(single) == 215),
        ("pair map 22911 entries (of 23220 pairs)", len(pair) == 22911 and tried == 23220),
        ("(1, 90), (1, 97), (90, 97) sum to the columns of 97, 90, 1",
         cols[1] ^ cols[90] == cols[97] and cols[1] ^ cols[97] == cols[90] and cols[90] ^ cols[97] == cols[1]),
    ]
    return checks, len(single), len(pair)


def main():
    rows = build_rows()
    texts = [row_to_text(r) for r in rows]
    if "--print" in sys.argv:
        print("\n".join(texts))
        return 0
    if "--facts" in sys.argv:
        checks, n_single, n_pair = facts(rows)
        for name, ok in checks:
            print("%-4s %s" % ("yes" if ok else "NO", name))
        print("single map %d, pair map %d" % (n_single, n_pair))
        return 0
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "src", "core", "tavel", "codes", "code_rows.inc")
    with open(out, "w") as f:
        f.write("// Generated by scripts/tavel_code_rows.py; do not edit.\n")
        for t in texts:
            f.write('"%s",\n' % t)
    return 0


if __name__ == "__main__":
    sys.exit(main())
