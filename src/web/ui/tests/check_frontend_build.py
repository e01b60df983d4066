#!/usr/bin/python3
"""The front end's build step with stand-ins for npm and Vite that log their calls: `npm ci` only when the lock
changed (or node_modules is gone), `vite build` only when a source changed (or dist/ is gone), nothing when
nothing changed, and a failed build never leaves a stamp that would hide it.

usage: check_frontend_build.py CMAKE SCRIPT
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

CMAKE, SCRIPT = sys.argv[1], sys.argv[2]
failures = []
work = tempfile.mkdtemp(prefix="frontend-build-")
fe = os.path.join(work, "frontend")
log = os.path.join(work, "calls.log")


def write(rel, text):
    path = os.path.join(fe, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


# npm ci puts a vite in node_modules/.bin that copies index.html into dist/ and fails when told to.
npm = os.path.join(work, "npm")
executable(npm, f"""#!/bin/sh
echo "npm $*" >> {log}
rm -rf node_modules && mkdir -p node_modules/.bin
cat > node_modules/.bin/vite <<'VITE'
#!/bin/sh
echo "vite $*" >> {log}
[ -n "$FAIL_VITE" ] && exit 3
rm -rf dist && mkdir -p dist/assets && cp index.html dist/ && echo built > dist/assets/app.js
VITE
chmod +x node_modules/.bin/vite
""")

write("package.json", '{"name":"x"}\n')
write("package-lock.json", '{"lockfileVersion":3}\n')
write("index.html", "<!doctype html>\n")
write("src/main.ts", "export {};\n")
write("e2e/page.test.js", "// browser tests are no build input\n")


def build(env=None):
    before = open(log).read() if os.path.exists(log) else ""
    p = subprocess.run([CMAKE, f"-DFRONTEND={fe}", f"-DNPM={npm}", "-P", SCRIPT], capture_output=True,
                       env=dict(os.environ, **(env or {})), timeout=120)
    after = open(log).read() if os.path.exists(log) else ""
    return p.returncode, [line.split()[0] + (" " + line.split()[1] if len(line.split()) > 1 else "")
                          for line in after[len(before):].splitlines()]


def step(name, change, want_calls, want_rc=0, env=None):
    change()
    rc, calls = build(env)
    ok = calls == want_calls and (rc == 0) == (want_rc == 0)
    print(f"{name}: {'ok' if ok else 'FAILED'}", file=sys.stderr)
    if not ok:
        failures.append(f"{name}: exit {rc}, calls {calls}, wanted {want_calls}")


nothing = lambda: None  # noqa: E731
step("first build", nothing, ["npm ci", "vite build"])
step("nothing changed", nothing, [])
step("a source changed", lambda: write("src/main.ts", "export const a = 1;\n"), ["vite build"])
step("a new public file", lambda: write("public/icon.svg", "<svg/>\n"), ["vite build"])
step("a browser test changed", lambda: write("e2e/page.test.js", "// changed\n"), [])
step("the lock changed", lambda: write("package-lock.json", '{"lockfileVersion":3,"x":1}\n'),
     ["npm ci", "vite build"])
step("dist/ removed", lambda: shutil.rmtree(os.path.join(fe, "dist")), ["vite build"])
step("node_modules removed", lambda: shutil.rmtree(os.path.join(fe, "node_modules")), ["npm ci", "vite build"])
step("a failing build fails", lambda: write("src/main.ts", "broken\n"), ["vite build"], want_rc=1,
     env={"FAIL_VITE": "1"})
step("and is built again with the same sources", nothing, ["vite build"])
step("then rests", nothing, [])
stamp = open(os.path.join(fe, "dist.stamp")).read()
if not (stamp.startswith("lock ") and "\nsources " in stamp):
    failures.append(f"stamp: {stamp!r}")
shutil.rmtree(work)
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
