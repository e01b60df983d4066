#!/usr/bin/python3
"""Drives console-passwd as a user would and checks its strings with python3-argon2 and the argon2 program.

usage: check.py CONSOLE_PASSWD
"""
import subprocess
import sys

import argon2

tool = sys.argv[1]
failures = []


def run(args, stdin=b""):
    return subprocess.run([tool] + args, input=stdin, capture_output=True, timeout=120)


def check(name, proc, status, text=None, stream="stderr"):
    out = (proc.stderr if stream == "stderr" else proc.stdout).decode("utf-8", "replace")
    if proc.returncode != status or (text is not None and text not in out):
        failures.append(f"{name}: status {proc.returncode} (wanted {status}), {stream}: {out[:300]!r}")


made = run([], "pässwörd:1\n".encode())
check("hash", made, 0)
phc = made.stdout.decode().strip()
fields = phc.split("$")
if fields[1:4] != ["argon2id", "v=19", "m=19456,t=2,p=1"] or len(fields[4]) != 22 or len(fields[5]) != 43:
    failures.append(f"hash: unexpected form {phc!r}")
try:
    # The line break ends the input; it is not part of the password.
    argon2.PasswordHasher().verify(phc, "pässwörd:1")
except argon2.exceptions.VerificationError as e:
    failures.append(f"python3-argon2 refuses {phc!r}: {e}")
again = run([], "pässwörd:1".encode()).stdout.decode().strip()
if again == phc:
    failures.append("two hashes of one password share a salt")

check("verify match", run(["--verify", phc], b"p\xc3\xa4ssw\xc3\xb6rd:1"), 0)
check("verify match with CRLF", run(["--verify", phc], b"p\xc3\xa4ssw\xc3\xb6rd:1\r\n"), 0)
check("verify mismatch", run(["--verify", phc], b"password"), 1, "does not match")
check("verify python's string", run(["--verify", argon2.PasswordHasher(time_cost=1, memory_cost=64).hash("x y")],
                                    b"x y"), 0)
cli = subprocess.run(["/usr/bin/argon2", "somesalt", "-id", "-t", "2", "-m", "16", "-p", "1", "-e"],
                     input=b"password", capture_output=True).stdout.decode().strip()
check("verify the argon2 program's string", run(["--verify", cli], b"password"), 0)
check("verify unreadable hash", run(["--verify", "plain"], b"x"), 1, "パスワードのハッシュを読めません（先頭が「$」ではありません）")
check("verify other algorithm", run(["--verify", "$scrypt$ln=15,r=8,p=1$c2FsdA$aGFzaA"], b"x"), 1)
check("empty password", run([], b"\n"), 1, "パスワードが空です")
check("long password", run([], b"a" * 5000), 1, "longer than 4096")
check("help", run(["--help"]), 0, "usage: console-passwd", "stdout")
check("unknown option", run(["--salt", "x"]), 2)
check("stray argument", run(["secret"]), 2)
check("verify without value", run(["--verify"]), 2)

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
