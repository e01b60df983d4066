#!/usr/bin/python3
"""audio-play --list and --device on ALSA without a sound card.

Usage: check_device.py AUDIO_PLAY WORKDIR. HOME points at WORKDIR, whose .asoundrc defines a `file` PCM with a
hint (its slave is ALSA's null device), so the played audio lands in a capture file that sox measures. The
null slave takes audio at any speed: the tool ends when the track has played out and the stream has drained,
not after the file's duration.
"""
import os
import re
import subprocess
import sys

tool, work = sys.argv[1], os.path.abspath(sys.argv[2])
os.makedirs(work, exist_ok=True)
capture = os.path.join(work, "capture.raw")
with open(os.path.join(work, ".asoundrc"), "w") as f:
    f.write(f"""pcm.orvek_capture {{
  type file
  slave.pcm "null"
  file "{capture}"
  format "raw"
  hint {{
    show on
    description "Orvek test capture"
  }}
}}
""")
env = dict(os.environ, HOME=work)
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(*args):
    return subprocess.run(list(args), capture_output=True, text=True, env=env)


def stat(*effects):
    r = subprocess.run(["sox", "-t", "raw", "-r", "48000", "-c", "2", "-e", "float", "-b", "32", capture, "-n",
                        *effects, "stat"], capture_output=True, text=True, check=True)
    return {k.strip(): float(v) for k, v in re.findall(r"^([^:\n]+):\s*(-?[0-9.]+)\s*$", r.stderr, re.M)}


listed = run(tool, "--list")
check(listed.returncode == 0, "--list exits 0")
lines = listed.stdout.splitlines()
check("alsa:orvek_capture\tOrvek test capture" in lines, "--list shows the capture device with its description")
check(any(l.startswith("alsa:null\t") for l in lines), "--list shows ALSA's null device")

tone = os.path.join(work, "tone.wav")
subprocess.run(["sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", "-e", "signed", tone, "synth", "2",
                "sine", "1000", "vol", "0.5"], check=True)
if os.path.exists(capture):
    os.remove(capture)
played = run(tool, "--device", "alsa:orvek_capture", tone)
check(played.returncode == 0, f"--device exits 0 ({played.stderr.strip()})")
check("48000 Hz 2 チャンネル f32" in played.stderr, "the device's default: 48 kHz stereo f32")
size = os.path.getsize(capture) if os.path.exists(capture) else 0
seconds = size / (48000 * 2 * 4)
print(f"     capture: {seconds:.3f} s")
check(seconds >= 2.05, "the capture holds the lead-in and the whole tone")
check(seconds < 2.1, "and no more than a buffer beyond: playing stopped when the track had played out, not by a clock")
tone_part = stat("remix", "1", "trim", "0.1", "1.8")
print(f"     capture: RMS {tone_part['RMS     amplitude']:.4f}, rough frequency {tone_part['Rough   frequency']:.0f} Hz")
check(abs(tone_part["RMS     amplitude"] - 0.5 / 2 ** 0.5) < 0.003, "the tone's RMS as sent")
check(abs(tone_part["Rough   frequency"] - 1000) < 20, "the tone's frequency")
check(stat("trim", "0", "0.049")["Maximum amplitude"] == 0.0, "silent lead-in")
check(stat("trim", "0.05", "0.05")["Maximum amplitude"] > 0.45, "sound right after the lead-in")

missing = run(tool, "--device", "alsa:Orvek_capture", tone)
check(missing.returncode == 1 and "出力デバイスが見つかりません" in missing.stderr,
      "an id differing in case is not found")

print("all checks passed" if not failures else f"{len(failures)} checks failed")
sys.exit(1 if failures else 0)
