#!/usr/bin/python3
"""Derives the 134 rows of the slot code-word check matrix and writes them as hexadecimal texts.

A slot that is a code word on the air is the later slot of a voice pair as sent: its bits 0..173 are frame bits
82..255 of a voice frame (the 78 payload bits with their CRC-8 and zero tail through the K=9 code and the
puncturing, and the uncoded bits 128..167), its bits 142..253 the short link that protects bits 142..189 (with the
type-0 slot-type field at 174..189), its bits 254..335 the head of the next voice frame, all under the joined PN9
sequence. The script builds many such slots with the encoders below (the same steps as codes/voice_frame.cpp,
tools/txgen/slots.cpp and codes/link_fec.cpp; the C++ tests check that the slots the generator sends are code
words of the table written here) and then:
  1. takes the span of the slots over GF(2), with the positions no check touches (46..85, 254..294, 296,
     298..335: uncoded bits and the next frame's coded bits) and the code word with ones at 1, 90 and 97;
  2. takes its dual, the space of all checks those words pass. The four rows the air interface fixes (0, 1, 132,
     133) must lie in it, and it must have 135 dimensions: one more than the matrix's rank, so one direction is
     not fixed by the slots. Anything else stops the script, and the committed table stays as it is;
  3. picks the 130 other rows by one rule, which also fixes the free direction. Positions 120..253 and 297 are a
     check set of the dual (a check is known once its bits there are), and each row j carries there exactly the
     positions of its x^9 + x^5 + 1 triple 112 + j, 116 + j, 121 + j that lie in 120..253. On 121..253 that is the
     form the given rows 0, 1 and 132 have and the structure the facts state for rows 8..132. Position 120 is the
     choice: the given rows 1, 132 and 133 carry it, the derived rows only where their triple holds it (row 8).
     The check with no position in 121..253 and 297 (the free direction) thereby stays out of the matrix.
So the space of checks is derived except for one dimension; that dimension and the basis are chosen by the rule
in step 3. Any choice that passes the facts gives the same code-word test on every slot the generator sends.

  tavel_code_rows.py            derive and write src/core/tavel/codes/code_rows.inc
  tavel_code_rows.py --print    print the 134 texts, one per line
  tavel_code_rows.py --facts    print every stated fact with its expected and actual value (exit 1 if one fails)
  tavel_code_rows.py --check    as --facts, and also fail when the committed table differs from the derived one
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
SLOTS = 400
SEED = 0x2118
TYPE0_FIELD = "0101000110101110"  # the first type-0 slot-type pattern, as the generator writes it
UNTOUCHED = list(range(46, 86)) + list(range(254, 295)) + [296] + list(range(298, N_BITS))
COVERED = list(range(0, 46)) + list(range(86, 254)) + [295, 297]
CODE_WORD_1_90_97 = (1 << 1) | (1 << 90) | (1 << 97)
CHECK_SET = list(range(120, 254)) + [297]
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "src", "core", "tavel", "codes", "code_rows.inc")


# ---- the encoders of a voice later slot ---------------------------------------------------------------------

def pn9(state, n):
    out = []
    for _ in range(n):
        out.append(state & 1)
        state = ((state << 1) & 0x1FF) | (((state >> 4) ^ (state >> 8)) & 1)
    return out


JOINED_PN9 = pn9(108, 262) + pn9(511, N_BITS - 262)


def puncture_table():
    offsets = [3, 1, 131, 129, 2, 0, 130, 128]
    table, j = [], 0

    def place():
        nonlocal j
        off = {0: 1, 1: 3, 174: 128, 175: 130}.get(j, offsets[j % 8])
        p = 40 + 4 * (j // 8) + off
        j += 1
        return p

    for step in range(94):
        first = place()
        table.append((first, None if step % 8 == 2 else place()))
    return table


PUNCTURE = puncture_table()


def parity(v):
    return bin(v).count("1") & 1


def voice_check(payload):
    reg = 0
    for b in payload:
        feedback = (reg ^ b) & 1
        reg >>= 1
        if feedback:
            reg ^= 0xD9
    return reg ^ 0x17


def voice_frame(uncoded, payload):
    """The 336 frame bits of 80 uncoded and 78 payload bits; positions 256..335 stay 0."""
    c = voice_check(payload)
    info = [(c >> (7 - k)) & 1 for k in range(4)] + list(payload) + [(c >> (3 - k)) & 1 for k in range(4)] + [0] * 8
    w = [0] * N_BITS
    w[0:40], w[128:168] = uncoded[:40], uncoded[40:]
    state = 0
    for t, (first, second) in enumerate(PUNCTURE):
        r = (state << 1) | info[t]
        w[first] = parity(r & 0x11D)
        if second is not None:
            w[second] = parity(r & 0x1AF)
        state = r & 0xFF
    return w


GF_EXP, GF_LOG = [0] * 510, [0] * 256
_x = 1
for _i in range(255):
    GF_EXP[_i] = GF_EXP[_i + 255] = _x
    GF_LOG[_x] = _i
    _x = (_x << 1) ^ (0x11D if _x & 0x80 else 0)


def gf_mul(a, b):
    return 0 if a == 0 or b == 0 else GF_EXP[GF_LOG[a] + GF_LOG[b]]


def rs_encode(message, nsym):
    gen = [1]
    for i in range(nsym):
        gen = [a ^ gf_mul(GF_EXP[i], b) for a, b in zip(gen + [0], [0] + gen)]
    work = list(message) + [0] * nsym
    for j in range(len(message)):
        if work[j]:
            for i in range(1, nsym + 1):
                work[j + i] ^= gf_mul(work[j], gen[i])
    return list(message) + work[len(message):]


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def short_link(bits48):
    message = [sum(bits48[8 * k + i] << i for i in range(8)) for k in range(6)]
    crc = crc16(message)
    word = rs_encode(message + [crc >> 8, crc & 0xFF], 6)
    return [(word[i // 8] >> (i % 8)) & 1 for i in range(112)]


def voice_later_slot(rng):
    """The air bits of a voice pair's later slot with a type-0 slot-type field and the next frame after it."""
    def random_bits(n):
        return [rng.getrandbits(1) for _ in range(n)]

    frame = voice_frame(random_bits(80), random_bits(78))
    d = frame[82:256] + [0] * (N_BITS - 174)
    d[174:190] = [int(c) ^ JOINED_PN9[174 + i] for i, c in enumerate(TYPE0_FIELD)]
    d[142:254] = short_link(d[142:190])
    d[254:336] = voice_frame(random_bits(80), random_bits(78))[0:82]
    return [b ^ s for b, s in zip(d, JOINED_PN9)]


# ---- GF(2) linear algebra on Python integers (bit p = position p) -------------------------------------------

def to_int(bits):
    return sum(b << i for i, b in enumerate(bits))


def bit(v, p):
    return v >> p & 1


def reduced_echelon(vectors):
    rows = {}  # pivot (highest bit) -> row, fully reduced
    for v in vectors:
        for p, r in rows.items():
            if bit(v, p):
                v ^= r
        if v:
            p = v.bit_length() - 1
            for q in rows:
                if bit(rows[q], p):
                    rows[q] ^= v
            rows[p] = v
    return rows


def dual(vectors):
    rows = reduced_echelon(vectors)
    out = []
    for f in range(N_BITS):
        if f not in rows:
            h = 1 << f
            for p, r in rows.items():
                if bit(r, f):
                    h |= 1 << p
            out.append(h)
    return out


def in_span(rows, v):
    basis = reduced_echelon(rows)
    for p, r in sorted(basis.items(), reverse=True):
        if bit(v, p):
            v ^= r
    return v == 0


def text_to_row(text):
    row = 0
    for b in range(N_BITS // 8):
        byte = int(text[2 * b:2 * b + 2], 16)
        for k in range(8):
            if byte >> (7 - k) & 1:
                row |= 1 << (8 * b + k)
    return row


def row_to_text(row):
    return "".join("%02x" % sum(bit(row, 8 * b + k) << (7 - k) for k in range(8)) for b in range(N_BITS // 8))


# ---- derivation ---------------------------------------------------------------------------------------------

class Failed(Exception):
    pass


def derive():
    rng = random.Random(SEED)
    slots = [to_int(voice_later_slot(rng)) for _ in range(SLOTS)]
    figures = {}
    # 200 = 78 payload bits and the fixed bits, 40 + 40 uncoded bits, 41 from the next frame's coded head
    # (its first two bits, 295 and 297, are equal); the first 300 slots reach it already.
    figures["slot span"] = len(reduced_echelon(slots))
    figures["slot span of the first 300"] = len(reduced_echelon(slots[:300]))
    words = slots + [1 << p for p in UNTOUCHED]
    figures["with untouched positions"] = len(reduced_echelon(words))
    words.append(CODE_WORD_1_90_97)
    figures["with (1, 90, 97)"] = len(reduced_echelon(words))
    checks = dual(words)
    figures["dual dimension"] = len(checks)
    known = {j: text_to_row(t) for j, t in KNOWN.items()}
    figures["slots failing a given row"] = {j: sum(parity(r & s) for s in slots) for j, r in known.items()}
    if any(figures["slots failing a given row"].values()):
        raise Failed("the given rows do not vanish on the generated slots", figures)
    if any(not in_span(checks, r) for r in known.values()):
        raise Failed("the given rows are not checks of the derived space", figures)
    if len(checks) != N_ROWS + 1:
        raise Failed("the derived checks leave %d free directions, not 1" % (len(checks) - N_ROWS), figures)

    # Reduce the dual on the check set: unit[c] is the check whose only check-set position is c.
    unit, rest = {}, list(checks)
    for c in CHECK_SET:
        k = next((i for i, r in enumerate(rest) if bit(r, c)), None)
        if k is None:
            raise Failed("positions 120..253, 297 are no check set of the derived space", figures)
        r = rest.pop(k)
        rest = [x ^ r if bit(x, c) else x for x in rest]
        for q in unit:
            if bit(unit[q], c):
                unit[q] ^= r
        unit[c] = r
    rows = []
    for j in range(N_ROWS):
        if j in known:
            rows.append(known[j])
            continue
        row = 0
        for p in (112 + j, 116 + j, 121 + j):
            if p >= CHECK_SET[0]:
                row ^= unit[p]
        rows.append(row)
    figures["slots failing the table"] = sum(1 for s in slots if any(parity(r & s) for r in rows))
    return rows, figures


# ---- the stated facts ---------------------------------------------------------------------------------------

def rank(rows):
    return len(reduced_echelon(rows))


def facts(rows):
    """(name, expected, actual) of every fact the matrix must have."""
    cols = [sum(bit(rows[j], p) << j for j in range(N_ROWS)) for p in range(N_BITS)]
    positions = [p for p in range(N_BITS) if cols[p]]
    single = {}
    for p in positions:
        single.setdefault(cols[p], p)
    pair, tried = {}, 0
    for a in range(len(positions)):
        for b in range(a + 1, len(positions)):
            tried += 1
            s = cols[positions[a]] ^ cols[positions[b]]
            if s and s not in single and s not in pair:
                pair[s] = (positions[a], positions[b])
    last = [r.bit_length() - 1 for r in rows]
    off_profile = [j for j in range(N_ROWS) if last[j] != (297 if j == 133 else 121 + j)]
    off_triple = [j for j in range(8, 133)
                  if [p for p in range(112 + j, 122 + j) if bit(rows[j], p)] != [112 + j, 116 + j, 121 + j]]
    only_133 = [j for j in range(N_ROWS) if bit(rows[j], 295) or bit(rows[j], 297)]
    above_253 = [j for j in range(N_ROWS) if last[j] > 253]
    triple = (cols[1] ^ cols[90], cols[1] ^ cols[97], cols[90] ^ cols[97])
    triple_ok = triple == (cols[97], cols[90], cols[1])
    return [
        ("given rows equal to their texts", "0, 1, 132, 133",
         ", ".join(str(j) for j, t in KNOWN.items() if rows[j] == text_to_row(t))),
        ("rank", 134, rank(rows)),
        ("rows off the last-bit profile (121 + j, row 133 at 297)", "none", off_profile or "none"),
        ("rows 8..132 off 112+j, 116+j, 121+j alone in 112+j..121+j", "none", off_triple or "none"),
        ("covered positions", 216, len(positions)),
        ("covered positions are 0..45, 86..253, 295, 297", True, positions == COVERED),
        ("rows touching 295 or 297", [133], only_133),
        ("rows touching positions above 253", [133], above_253),
        ("columns 295 and 297 equal", True, cols[295] == cols[297]),
        ("single map entries", 215, len(single)),
        ("pairs tried", 23220, tried),
        ("pair map entries", 22911, len(pair)),
        ("(1, 90), (1, 97), (90, 97) equal the columns of 97, 90, 1", True, triple_ok),
        ("pairs (1, 90), (1, 97), (90, 97) in the pair map", False,
         any(v in ((1, 90), (1, 97), (90, 97)) for v in pair.values())),
    ]


def table_text(rows):
    return "// Generated by scripts/tavel_code_rows.py; do not edit.\n" + "".join('"%s",\n' % row_to_text(r) for r in rows)


def main():
    try:
        rows, figures = derive()
    except Failed as e:
        print("derivation failed: %s" % e.args[0], file=sys.stderr)
        for k, v in e.args[1].items():
            print("  %s: %s" % (k, v), file=sys.stderr)
        print("the committed table is left as it is", file=sys.stderr)
        return 1
    if "--print" in sys.argv:
        print("\n".join(row_to_text(r) for r in rows))
        return 0
    if "--facts" in sys.argv or "--check" in sys.argv:
        print("derivation from %d generated voice later slots (seed %#x):" % (SLOTS, SEED))
        for k, v in figures.items():
            print("  %s: %s" % (k, v))
        print("  free directions: %d, fixed by the check-set rule" % (figures["dual dimension"] - N_ROWS))
        ok = figures["slots failing the table"] == 0
        print("%-4s %-62s %-18s %s" % ("", "fact", "expected", "actual"))
        for name, expected, actual in facts(rows):
            good = expected == actual
            ok = ok and good
            print("%-4s %-62s %-18s %s" % ("yes" if good else "NO", name, expected, actual))
        if "--check" in sys.argv:
            with open(OUT) as f:
                same = f.read() == table_text(rows)
            print("%-4s committed table equals the derived one" % ("yes" if same else "NO"))
            ok = ok and same
        return 0 if ok else 1
    with open(OUT, "w") as f:
        f.write(table_text(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
