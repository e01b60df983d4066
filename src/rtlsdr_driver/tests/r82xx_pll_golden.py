#!/usr/bin/python3
"""Expected I2C traffic of the R82xx PLL set-up, computed step by step from the tuner's register rules.

Prints one JSON document: for each case (chip, Blog model, PLL reference, frequency, the VCO fine-tune bits and
the lock behaviour the chip shows), the ordered operations on the tuner's bus starting from the power-on
register file: ["w", register, value] for each register write, ["r"] for each 5-byte status read; then the
lock result or the refusal text. Written apart from the C++ code so that the two can be compared.
"""
import json

INIT = [0x83, 0x32, 0x75, 0xc0, 0x40, 0xd6, 0x6c, 0xf5, 0x63, 0x75, 0x68, 0x6c, 0x83, 0x80,
        0x00, 0x0f, 0x00, 0xc0, 0x30, 0x48, 0xcc, 0x60, 0x00, 0x54, 0xae, 0x4a, 0xc0]


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def pll(chip, blog, xtal, freq, fine_tune, lock):
    shadow = {0x05 + i: v for i, v in enumerate(INIT)}
    ops = []

    def write(reg, value, mask):
        shadow[reg] = ((shadow[reg] & ~mask) | (value & mask)) & 0xff
        ops.append(["w", reg, shadow[reg]])

    freq_khz = (freq + 500) // 1000
    write(0x10, 0x00, 0x10)
    write(0x1a, 0x00, 0x0c)
    write(0x12, 0x80, 0xe0)

    mix_div, div_num = 128, 0
    for k in range(1, 7):
        if 1770000 <= freq_khz * (1 << k) < 3540000:
            mix_div, div_num = 1 << k, k - 1
            break

    ops.append(["r"])
    power_ref = 1 if chip == "R828D" or blog == "V4L" else 2
    if fine_tune > power_ref:
        div_num = (div_num - 1) & 0xff
    elif fine_tune < power_ref:
        div_num = (div_num + 1) & 0xff
    write(0x10, (div_num << 5) & 0xe0, 0xe0)

    vco = freq * mix_div
    nint = vco // (2 * xtal)
    if nint > 128 // power_ref - 1:
        return {"ops": ops, "error": "[R82xx] No valid PLL values for %d Hz!" % freq}

    fra = (vco - 2 * xtal * nint) // 1000
    ni = trunc_div(nint - 13, 4)
    si = (nint - 13) - 4 * ni
    write(0x14, (ni + 64 * si) & 0xff, 0xff)

    sdm = 0
    if fra == 0:
        write(0x12, 0x08, 0x08)
    else:
        write(0x12, 0x00, 0x08)
        ref_khz = (xtal + 500) // 1000
        n = 2
        while fra > 1:
            step = (2 * ref_khz) // n
            if fra > step:
                sdm = (sdm + 32768 // (n // 2)) & 0xffff
                if n >= 32768:
                    break
                fra -= step
            n *= 2
    write(0x16, sdm >> 8, 0xff)
    write(0x15, sdm & 0xff, 0xff)

    ops.append(["r"])
    locked = lock == "locked"
    if not locked:
        write(0x12, 0x80, 0xe0)
        ops.append(["r"])
        locked = lock == "retry"
    if locked:
        write(0x1a, 0x08, 0x08)
    return {"ops": ops, "has_lock": locked}


CASES = [
    # chip, blog, xtal, freq, fine tune, lock
    ("R820T", "None", 28800000, 103570000, 2, "locked"),
    ("R820T", "None", 28800000, 56000000, 2, "locked"),
    ("R820T", "None", 28800000, 115200000, 2, "locked"),    # VCO an exact multiple: no sigma-delta
    ("R820T", "None", 28800000, 400000000, 3, "locked"),    # fine tune above the reference
    ("R820T", "None", 28800000, 400000000, 0, "locked"),    # and below
    ("R820T", "None", 28800000, 1766000000, 3, "locked"),   # divider number 0 lowered wraps
    ("R820T", "None", 28800000, 1850000000, 2, "locked"),   # nint 4111: refused
    ("R820T", "None", 28800000, 5000000, 2, "locked"),      # below every divider: 128, nint under 13
    ("R820T", "None", 28800000, 200000000, 2, "unlocked"),
    ("R820T", "None", 28800000, 200000000, 2, "retry"),
    ("R820T", "None", 28800028, 155500000, 1, "locked"),    # crystal corrected by 1 ppm
    ("R820T", "V4L", 28800000, 1000000000, 1, "locked"),
    ("R828D", "None", 16000000, 348570000, 1, "locked"),
    ("R828D", "None", 16000000, 1500000000, 2, "locked"),
    ("R828D", "V4L", 16000000, 61800000, 0, "unlocked"),
    ("R828D", "V4", 28800000, 1766000000, 1, "locked"),
    ("R828D", "None", 16000000, 4000000000, 1, "locked"),   # refused
]

print(json.dumps({"cases": [
    dict(chip=c, blog=b, xtal=x, freq=f, vco_fine_tune=t, lock=l, **pll(c, b, x, f, t, l))
    for c, b, x, f, t, l in CASES]}))
