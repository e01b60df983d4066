#!/usr/bin/python3
"""The update commands as a user's page runs them, through orvek-cmd against a local HTTPS release server.

    check_orvek_cmd.py ORVEK_CMD UPDATE_SERVER
"""
import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

ORVEK_CMD, UPDATE_SERVER = sys.argv[1], sys.argv[2]
# A mode the installer must receive as one argument, exactly: no shell may read it.
MODE = "passive; touch PWNED $(touch PWNED2) `id` 'a b'"
INSTALLER = ("#!/usr/bin/python3\nimport json, os, sys\n"
             "with open(os.environ['ORVEK_TEST_ARGV_FILE'], 'w') as f:\n    json.dump(sys.argv, f)\n")


class Release(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        self.server = subprocess.Popen(["/usr/bin/python3", UPDATE_SERVER, os.path.join(self.root, "srv")],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.server.stdout.readline()
        self.assertTrue(line.startswith("READY "), line)
        self.port = int(line.split()[1])
        self.www = os.path.join(self.root, "srv", "www")
        self.keys = {name: self.make_key(name) for name in ("release", "other")}
        self.data = os.path.join(self.root, "data")

    def tearDown(self):
        self.server.stdin.close()
        self.server.wait()
        self.dir.cleanup()

    def url(self, path):
        return f"https://127.0.0.1:{self.port}/{path}"

    def make_key(self, name):
        pub, sec = (os.path.join(self.root, f"{name}.{x}") for x in ("pub", "sec"))
        subprocess.run(["minisign", "-G", "-f", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
        return pub, sec

    def publish(self, name, body, key="release", version="1.2.0"):
        path = os.path.join(self.www, name)
        with open(path, "w") as f:
            f.write(body)
        subprocess.run(["minisign", "-S", "-s", self.keys[key][1], "-m", path, "-x", path + ".minisig"],
                       check=True, capture_output=True)
        with open(path + ".minisig") as f:
            sig = f.read()
        with open(os.path.join(self.www, "latest.json"), "w") as f:
            json.dump({"version": version, "notes": "A fix", "platforms": {
                "linux-x86_64": {"url": self.url(name), "signature": sig},
                "linux-x86_64-avx2": {"url": self.url(name), "signature": sig}}}, f)

    def orvek_cmd(self, lines, endpoint=None, env=None):
        with open(self.keys["release"][0], "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        section = os.path.join(self.root, "updater.json")
        with open(section, "w") as f:
            json.dump({"endpoints": [endpoint or self.url("latest.json")], "pubkey": pubkey,
                       "linux": {"installMode": MODE}}, f)
        run = subprocess.run([ORVEK_CMD, "--data", self.data, "--updater", section, "--ca",
                              os.path.join(self.root, "srv", "ca.pem")],
                             input="\n".join(lines) + "\n", capture_output=True, text=True, timeout=120,
                             cwd=self.root, env={**os.environ, **(env or {})})
        return run.returncode, run.stdout.splitlines()

    def test_found_release_is_downloaded_verified_and_started_without_a_shell(self):
        body = INSTALLER + "#" * 200000 + "\n"
        self.publish("setup.bin", body)
        fifo = os.path.join(self.root, "argv")
        os.mkfifo(fifo)
        got = {}

        def read_argv():
            with open(fifo) as f:
                got["argv"] = f.read()
        reader = threading.Thread(target=read_argv, daemon=True)
        reader.start()
        code, out = self.orvek_cmd([
            "updater_configured",
            "update_settings",
            'set_update_beta {"beta":true}',
            'update_check {"mode":"normal"}',
            'update_install {"mode":"normal","onEvent":{"__orvek_channel":3}}',
            "app_version",
        ], env={"ORVEK_TEST_ARGV_FILE": fifo})
        self.assertEqual(code, 0, out)
        self.assertEqual(out[:4], [
            "ok true",
            'ok {"beta":false,"current_prerelease":false,"configured":true}',
            "ok null",
            'ok {"version":"1.2.0","notes":"A fix","prerelease":false}',
        ])
        events = [json.loads(line[len("channel 3 "):]) for line in out[4:]]
        self.assertEqual(len(events), len(out) - 4, out)  # nothing answered after the installation
        self.assertEqual(events[0], {"event": "started", "total": len(body)})
        self.assertEqual(events[-1], {"event": "finished"})
        self.assertEqual(sum(e["chunk"] for e in events[1:-1]), len(body))
        self.assertTrue(all(e["event"] == "progress" for e in events[1:-1]))
        reader.join(60)
        argv = json.loads(got["argv"])
        self.assertEqual(argv[1:], [MODE])
        self.assertTrue(argv[0].endswith("orvek-receiver-installer"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "PWNED")))
        self.assertFalse(os.path.exists(os.path.join(self.root, "PWNED2")))

    def test_refusals_reach_the_page_and_leave_the_settings(self):
        self.publish("setup.bin", INSTALLER, key="other")
        os.makedirs(self.data)
        with open(os.path.join(self.data, "update.json"), "w") as f:
            f.write('{"beta":true}')
        code, out = self.orvek_cmd([
            'update_install {"mode":"stable","onEvent":{"__orvek_channel":1}}',
            'update_check {"mode":"normal"}',
            'update_install {"mode":"normal","onEvent":{"__orvek_channel":1}}',
        ])
        self.assertEqual(code, 0, out)
        self.assertEqual(out[0], 'rejected "更新の候補がありません。もう一度確認してください"')
        self.assertEqual(out[1], 'ok {"version":"1.2.0","notes":"A fix","prerelease":false}')
        self.assertEqual(out[-1],
                         'rejected "The signature was created with a different key than the one provided"')
        self.assertEqual(out[-2], 'channel 1 {"event":"finished"}')
        with open(os.path.join(self.data, "update.json")) as f:
            self.assertEqual(f.read(), '{"beta":true}')

        code, out = self.orvek_cmd(['update_check {"mode":"normal"}'],
                                   endpoint=f"http://127.0.0.1:{self.port}/latest.json")
        self.assertEqual(out, ['rejected "The configured updater endpoint must use a secure protocol like `https`."'])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
