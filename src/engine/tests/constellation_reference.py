#!/usr/bin/python3
"""Reference computations of the constellation's sampling, written from their definitions. Reads one request
per line from standard input and prints one answer line per request:

  siphash C D K0 K1 HEX        SipHash-C-D of the bytes HEX (may be "-" for none) under the 64-bit keys K0, K1
  thin COUNT K SEED            the first K indices of 0..COUNT-1 after the partial Fisher-Yates shuffle
  seeds K0 K1 RADIO CHANNEL CHANNEL_SEED PASSES   both cloud seeds (RADIO and CHANNEL as hex of their bytes)
"""
import sys

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def sipround(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & MASK; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
    v2 = (v2 + v3) & MASK; v3 = rotl(v3, 16); v3 ^= v2
    v0 = (v0 + v3) & MASK; v3 = rotl(v3, 21); v3 ^= v0
    v2 = (v2 + v1) & MASK; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash(c, d, k0, k1, data):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    tail = bytes(data) + b"\0" * (7 - len(data) % 8) + bytes([len(data) & 0xFF])
    for i in range(0, len(tail), 8):
        m = int.from_bytes(tail[i:i + 8], "little")
        v[3] ^= m
        for _ in range(c):
            v = sipround(v)
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        v = sipround(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def thin(count, k, seed):
    idx = list(range(count))
    x = seed if seed != 0 else 0x9E3779B97F4A7C15
    for i in range(min(k, count)):
        x ^= x >> 12
        x = (x ^ (x << 25)) & MASK
        x ^= x >> 27
        r = (x * 0x2545F4914F6CDD1D) & MASK
        j = i + r % (count - i)
        idx[i], idx[j] = idx[j], idx[i]
    return idx[:min(k, count)]


def seeds(k0, k1, radio, channel, channel_seed, passes):
    items = radio + b"\xff" + channel + b"\xff" + channel_seed.to_bytes(8, "little") + passes.to_bytes(8, "little")
    eq = items + int.from_bytes(b"eq_point", "big").to_bytes(8, "little")
    return siphash(1, 3, k0, k1, items), siphash(1, 3, k0, k1, eq)


def unhex(s):
    return b"" if s == "-" else bytes.fromhex(s)


for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    if f[0] == "siphash":
        print(siphash(int(f[1]), int(f[2]), int(f[3]), int(f[4]), unhex(f[5])))
    elif f[0] == "thin":
        print(" ".join(map(str, thin(int(f[1]), int(f[2]), int(f[3])))))
    elif f[0] == "seeds":
        a, b = seeds(int(f[1]), int(f[2]), unhex(f[3]), unhex(f[4]), int(f[5]), int(f[6]))
        print(a, b)
