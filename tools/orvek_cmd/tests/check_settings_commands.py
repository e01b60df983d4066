#!/usr/bin/python3
"""The settings window's device, preset, output-file and voice-tuning commands as orvek-cmd runs them, on a
fixture data folder and output folder, with file dialogs answered from the command line.

usage: check_settings_commands.py ORVEK_CMD SHIPPED_PRESETS_DIR
"""

import base64
import json
import os
import subprocess
import sys
import tempfile

failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}:\n  got  {got!r}\n  want {want!r}")


class Session:
    """One orvek-cmd process; each call writes one line and reads its answer."""

    def __init__(self, tool, data, dialogs=(), env=None):
        args = [tool, "--data", data]
        for d in dialogs:
            args += ["--dialog", d]
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err,
                                     env=env, text=True, encoding="utf-8")

    def call(self, name, args=None):
        line = name if args is None else f"{name} {json.dumps(args, ensure_ascii=False)}"
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().rstrip("\n")
        if answer.startswith("ok-bytes "):
            _, count, b64 = answer.split(" ", 2)
            raw = base64.b64decode(b64 + "=" * (-len(b64) % 4))
            assert len(raw) == int(count)
            return ("bytes", raw)
        kind, _, body = answer.partition(" ")
        return (kind, json.loads(body))

    def close(self):
        self.proc.stdin.close()
        rc = self.proc.wait(timeout=60)
        check("orvek-cmd exit status", rc, 0)


def wav(size, fill=0):
    return (b"RIFF" + bytes((fill + i) % 256 for i in range(size)))[:size]


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def main():
    tool, shipped = sys.argv[1], sys.argv[2]
    env = dict(os.environ, TZ="Asia/Tokyo")
    env.pop("ORVEK_SOAPY_LIB", None)
    with tempfile.TemporaryDirectory() as root:
        env["HOME"] = root
        data = os.path.join(root, "data")
        out = os.path.join(root, "out")
        export_to = os.path.join(root, "exported", "sample-plan.toml")
        put(export_to, "an older, longer file that the export replaces whole\n" * 10)
        put(os.path.join(out, "2024-05-01_ch1.frames.jsonl"), "one\n\nthree\n")
        put(os.path.join(out, "2024-05-01_stats.jsonl"), "{}\n")
        put(os.path.join(out, "2024-05-01_.frames.jsonl"), "x\n")
        put(os.path.join(out, "notes.txt"), "x")
        voice = wav(44 + 16000, 7)
        put(os.path.join(out, "2024-05-01_ch1_voice_071530.wav"), voice)
        put(os.path.join(out, "2024-05-01_ch1_voice_013000.wav"), wav(40))
        put(os.path.join(out, "2024-05-01_ch1.events.jsonl"),
            '{"ts":"2024-05-01T07:15:21+09:00","kind":"call","detail":{"train_no":"1234M"}}\n'
            '{"ts":"2024-05-01T07:15:41+09:00","kind":"call_setup","detail":{"train_no":"999"}}\n')
        put(os.path.join(out, "replay", "2024-05-01_ch1.frames.jsonl"), "r\n")
        os.symlink(os.path.join(out, "2024-05-01_ch1.frames.jsonl"), os.path.join(out, "2024-05-01_ch2.frames.jsonl"))
        latin1 = os.path.join(root, "latin.toml")
        put(latin1, b'label = "\xe9t\xe9"\n')

        s = Session(tool, data, dialogs=[export_to, "", os.path.join(root, "picked.toml")], env=env)

        # The output folder the configuration names.
        kind, config = s.call("load_config_cmd")
        config["output"]["dir"] = out
        config["output"]["day_boundary_hour"] = 3
        check("save_config_cmd", s.call("save_config_cmd", {"config": config}), ("ok", None))

        # Devices: nothing attached here, Debian's SoapySDR library loads and says nothing.
        kind, devices = s.call("list_devices")
        check("list_devices kind", kind, "ok")
        check("list_devices keys", list(devices), ["devices", "errors"])
        check("list_devices soapy entries", [e for e in devices["errors"] if e.startswith("soapy: ")], [])
        kind, refused = s.call("soapy_caps", {"driver": "rtlsdr", "serial": "", "args": {"a": 1}})
        check("soapy_caps with a number", (kind, refused.startswith("invalid args `args` for command `soapy_caps`: ")),
              ("rejected", True))
        check("rtl_gains without serial", s.call("rtl_gains", {}),
              ("rejected", "command rtl_gains missing required key serial"))

        # Presets.
        check("save_preset id", s.call("save_preset", {"id": None, "body": {
            "label": "Abc", "center_hz": 158000000, "channels": [
                {"id": "c1", "name": "一", "freq_hz": 158100000, "direction": "down", "kind": "data", "group": "g"}]}})[1]["id"],
              "user-abc")
        check("save_preset standard", s.call("save_preset", {"id": "sample-plan", "body": {
            "label": "x", "center_hz": 1, "channels": []}}),
              ("rejected", [{"channel": None, "message": "標準プリセットは変更できません"}]))
        check("export_preset", s.call("export_preset", {"id": "sample-plan"}), ("ok", True))
        with open(export_to, "rb") as a, open(os.path.join(shipped, "sample-plan.toml"), "rb") as b:
            check("exported bytes", a.read(), b.read())
        check("export_preset cancelled", s.call("export_preset", {"id": "user-abc"}), ("ok", False))
        check("pick_preset_file", s.call("pick_preset_file"), ("ok", os.path.join(root, "picked.toml")))
        check("pick_preset_file cancelled", s.call("pick_preset_file"), ("ok", None))
        kind, saved = s.call("import_preset", {"path": export_to, "overwrite": False})
        check("import_preset", (kind, saved.get("id")), ("ok", "user-sample-plan"))
        check("import_preset again", s.call("import_preset", {"path": export_to, "overwrite": False}),
              ("rejected", {"code": "exists", "id": "user-sample-plan"}))
        check("import_preset overwrite", s.call("import_preset", {"path": export_to, "overwrite": True})[0], "ok")
        check("import_preset latin-1", s.call("import_preset", {"path": latin1, "overwrite": False}),
              ("rejected", {"code": "invalid", "message": f"{latin1}: stream did not contain valid UTF-8"}))
        kind, listed = s.call("delete_preset", {"id": "user-abc"})
        check("delete_preset", (kind, [p["id"] for p in listed["presets"] if p["origin"] == "user"]),
              ("ok", ["user-sample-plan"]))

        # Output files.
        kind, files = s.call("list_output_files")
        check("list_output_files", [f["name"] for f in files],
              ["2024-05-01_ch1.events.jsonl", "2024-05-01_ch1.frames.jsonl", "2024-05-01_ch1_voice_013000.wav",
               "2024-05-01_ch1_voice_071530.wav", "2024-05-01_stats.jsonl", "replay/2024-05-01_ch1.frames.jsonl"])
        check("list_output_files keys", list(files[0]),
              ["name", "kind", "business_day", "channel", "size", "modified", "replay"])
        check("stats channel", (files[4]["kind"], files[4]["channel"]), ("stats", None))
        check("read_jsonl", s.call("read_jsonl", {"name": "2024-05-01_ch1.frames.jsonl", "offset": 0, "maxBytes": 5}),
              ("ok", {"lines": ["one", ""], "next_offset": 5}))
        check("read_jsonl symlink", s.call("read_jsonl", {"name": "2024-05-01_ch2.frames.jsonl", "offset": 0,
                                                          "maxBytes": 5}), ("rejected", "このファイルは読めません"))
        check("read_wav", s.call("read_wav", {"name": "2024-05-01_ch1_voice_071530.wav"}), ("bytes", voice))
        check("read_wav jsonl", s.call("read_wav", {"name": "2024-05-01_ch1.frames.jsonl"}),
              ("rejected", "このファイルは読めません"))
        check("list_calls", s.call("list_calls", {"businessDay": "2024-05-01", "replay": False}),
              ("ok", [{"name": "2024-05-01_ch1_voice_013000.wav", "channel": "ch1",
                       "started_at": "2024-05-02T01:30:00+09:00", "duration_sec": 0.0, "train_nos": []},
                      {"name": "2024-05-01_ch1_voice_071530.wav", "channel": "ch1",
                       "started_at": "2024-05-01T07:15:30+09:00", "duration_sec": 1.0, "train_nos": ["1234M", "999"]}]))
        check("list_calls short day", s.call("list_calls", {"businessDay": "2024-5-1", "replay": False}), ("ok", []))

        # Voice tuning.
        check("set_voice_tuning", s.call("set_voice_tuning", {"params": [False]}), ("ok", None))
        kind, tuning = s.call("get_voice_tuning")
        check("tuning after [false]", (tuning["auto"], tuning["target_dbfs"], tuning["speed"]), (False, -20.0, "normal"))
        kind, refused = s.call("set_voice_tuning", {"params": {"target_dbfs": "-20"}})
        check("set_voice_tuning text", kind, "rejected")
        check("clear_channel_gains", s.call("clear_channel_gains"), ("ok", None))
        with open(os.path.join(data, "voice_tuning.json"), encoding="utf-8") as f:
            check("voice_tuning.json auto", json.load(f)["params"]["auto"], False)
        s.close()

        # A SoapySDR library that cannot be loaded (here: named without its folder, which the loader refuses
        # before trying anything): one "soapy: " entry with the loader's text.
        s = Session(tool, data, env=dict(env, ORVEK_SOAPY_LIB="libSoapySDR.so.0.8"))
        kind, devices = s.call("list_devices")
        check("soapy entries with a library that does not load",
              [e for e in devices["errors"] if e.startswith("soapy: ")],
              ["soapy: ORVEK_SOAPY_LIB はフルパスで指定する（今の値: libSoapySDR.so.0.8）"])
        s.close()

    if failures:
        print("\n".join(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
