#!/usr/bin/python3
"""Reference for the frame record's hex texts, written from the rules rather than from the engine's code.

Reads one burst per line as a string of 0/1 characters and prints "raw_hex payload_hex".
PN9 (x^9 + x^5 + 1) is read from the register's low end. A link block's scrambling is PN9 from state 481 in
link-bit order; a slot's bit k belongs to link bit k + 82 (k < 254) or k - 254 (the earlier slot's tail), and the
whole-slot sequence differs from that one at positions 255, 259 and 261.
"""
import sys


def pn9(state, n):
    out = []
    for _ in range(n):
        out.append(state & 1)
        state = ((state << 1) & 0x1FF) | (((state >> 4) ^ (state >> 8)) & 1)
    return out


link = pn9(481, 336)
single = [link[(k + 82) % 336] for k in range(336)]
joined = list(single)
for k in (255, 259, 261):
    joined[k] ^= 1


def hex_of(bits):
    digits = []
    for i in range(0, len(bits), 4):
        group = bits[i:i + 4] + [0] * (4 - len(bits[i:i + 4]))
        digits.append("%x" % (group[0] * 8 + group[1] * 4 + group[2] * 2 + group[3]))
    return "".join(digits)


for line in sys.stdin:
    bits = [int(c) for c in line.strip()]
    payload = [b ^ joined[i] if i < 336 else b for i, b in enumerate(bits)]
    print(hex_of(bits), hex_of(payload))
