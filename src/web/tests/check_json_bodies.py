"""Checks reply bodies with Python's own JSON reader, independently of the C++ kit.

Input file: two lines per body (bytes, split on LF only): the body, then the 32-bit floats it holds as
"bits:text" pairs separated by blanks (the line may be empty). For each body:
  - it is strict JSON and valid UTF-8 (no NaN/Infinity tokens, nothing after the value);
  - written again compactly from what Python read, with objects kept as their ordered pairs and numbers as
    their original tokens, it gives the same bytes: so key order, escapes and compactness are as written;
  - every float token reads back as a finite number;
  - each listed float text has the digits of repr(numpy.float32(x)) for the float with those bits.
Prints "ok N" and exits 0, or prints one line per failure and exits 1.
"""
import json
import struct
import sys
from decimal import Decimal

import numpy


class Obj:
    def __init__(self, pairs):
        keys = [k for k, _ in pairs]
        if len(set(keys)) != len(keys):
            raise ValueError("repeated key")
        self.pairs = pairs


class Num:
    def __init__(self, text, is_float):
        self.text = text
        self.is_float = is_float


def reject_constant(name):
    raise ValueError("non-standard constant " + name)


def emit(v):
    if isinstance(v, Obj):
        return "{" + ",".join(json.dumps(k, ensure_ascii=False) + ":" + emit(x) for k, x in v.pairs) + "}"
    if isinstance(v, list):
        return "[" + ",".join(emit(x) for x in v) + "]"
    if isinstance(v, Num):
        return v.text
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    return json.dumps(v, ensure_ascii=False)


def floats_of(v, out):
    if isinstance(v, Obj):
        for _, x in v.pairs:
            floats_of(x, out)
    elif isinstance(v, list):
        for x in v:
            floats_of(x, out)
    elif isinstance(v, Num) and v.is_float:
        out.append(v.text)


def numpy_text(bits):
    x = numpy.frombuffer(struct.pack("<I", bits), dtype=numpy.float32)[0]
    r = repr(x)
    if r.startswith("np.float32("):
        r = r[len("np.float32("):-1]
    return r


def check(body_bytes, f32_line):
    try:
        text = body_bytes.decode("utf-8")
    except UnicodeDecodeError as e:
        return "not UTF-8: %s" % e
    try:
        v = json.loads(text, object_pairs_hook=Obj, parse_float=lambda s: Num(s, True),
                       parse_int=lambda s: Num(s, False), parse_constant=reject_constant)
    except ValueError as e:
        return "not JSON: %s" % e
    again = emit(v)
    if again != text:
        return "written again differs: %r" % again
    fl = []
    floats_of(v, fl)
    for t in fl:
        d = float(t)
        if d != d or d in (float("inf"), float("-inf")):
            return "float token %s is not finite" % t
    for pair in f32_line.split():
        bits_s, ftext = pair.split(":", 1)
        want = numpy_text(int(bits_s))
        if Decimal(want) != Decimal(ftext):
            return "f32 text %s, numpy gives %s" % (ftext, want)
        if ftext not in fl:
            return "f32 text %s is not in the body" % ftext
    return None


def main():
    with open(sys.argv[1], "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if len(lines) % 2:
        print("odd number of lines")
        return 1
    failures = 0
    for i in range(0, len(lines), 2):
        err = check(lines[i], lines[i + 1].decode("ascii"))
        if err:
            failures += 1
            print("body %d: %s" % (i // 2, err))
    if failures:
        return 1
    print("ok %d" % (len(lines) // 2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
