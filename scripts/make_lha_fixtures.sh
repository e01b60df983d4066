#!/usr/bin/env bash
# Remakes the LHA test archives in src/core/tavel/datalink/tests/data/lha with a real LHA compressor
# (Debian's jlha-utils, which needs Java; not part of scripts/setup, since CI uses the committed archives)
# and confirms each with lhasa. The input files are generated deterministically.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/src/core/tavel/datalink/tests/data/lha"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 - <<'PY'
import random
r = random.Random(7)
words = ["列車", "運転", "見合わせ", "遅れ", "東京", "新宿", "品川", "大阪", "のため", "しています", "です。", "現在",
         "上り", "下り", "各駅停車", "快速", "Tokyo ", "Shinagawa ", "Rapid ", "0123", "\r\n"]
def make(n):
    out = bytearray()
    while len(out) < n:
        out += r.choice(words).encode("euc_jp")
        if r.random() < 0.05:
            out += bytes(r.randrange(256) for _ in range(r.randrange(1, 8)))
    return bytes(out[:n])
open("notice.txt", "wb").write(make(300))
open("big.bin", "wb").write(make(65536))
open("over.bin", "wb").write(make(65537))
PY
# Level 1 -lh5- (the accepted form), levels 0 and 2, other methods, the size limit and one past it.
jlha c1o5q notice_lv1.lzh notice.txt
jlha c0o5q notice_lv0.lzh notice.txt
jlha c2o5q notice_lv2.lzh notice.txt
jlha c1o6q notice_lh6.lzh notice.txt
jlha c1o7q notice_lh7.lzh notice.txt
jlha c1zq notice_lh0.lzh notice.txt
jlha c1o5q big_64k.lzh big.bin
jlha c1o5q over_64k.lzh over.bin
for f in *.lzh; do lhasa t "$f" >/dev/null; done
mkdir check && (cd check && for f in notice_lv1 big_64k; do lhasa xq "../$f.lzh"; done)
cmp check/notice.txt notice.txt && cmp check/big.bin big.bin
mkdir -p "$out"
cp notice.txt big.bin *.lzh "$out/"
echo "fixtures written to $out"
