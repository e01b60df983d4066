#!/usr/bin/python3
"""orvek-replay on the paths a user takes: a recording of the sample plan made by txgen played through the engine
with and without its side file, every event line read back by Python's json and by jq, what the decode thread
made of it (a waterfall row per block, frames and messages on every channel, the reception quality before the
end's restart), and the failures a user meets (a preset that is not there, a recording that is not there, usage
errors).

usage: replay_cli_test.py ORVEK_REPLAY TXGEN SAMPLE_PLAN
"""
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import wave

replay, txgen, plan = sys.argv[1:4]
failures = []


def expect(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def run(args, cwd):
    # HOME points into the test's folder, so a run that wrote to the default output folder would show.
    env = dict(os.environ, HOME=os.path.join(cwd, "home"))
    return subprocess.run([replay] + args, capture_output=True, cwd=cwd, timeout=300, env=env)


class Peer:
    """A TCP peer on loopback that takes every line the sink sends."""

    def __init__(self):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(1)
        self.port = self.server.getsockname()[1]
        self.data = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        self.server.settimeout(60)
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                self.data += chunk

    def lines(self):
        self.thread.join(10)
        return self.data.decode().splitlines()


def events(proc):
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def jq_states(proc):
    """The radio_status lines as jq reads them: state and whether the playback is decoded to its end."""
    q = 'select(.type == "radio_status") | .state.state + " " + ((.playback.ended // false) | tostring)'
    out = subprocess.run(["jq", "-r", q], input=proc.stdout, capture_output=True, check=True).stdout.decode()
    return out.splitlines()


def collapse(items):
    out = []
    for i in items:
        if not out or out[-1] != i:
            out.append(i)
    return out


with tempfile.TemporaryDirectory() as tmp:
    rec = os.path.join(tmp, "r.cu8")
    subprocess.run([txgen, "--plan", plan, "--out", rec, "--seconds", "2"], check=True, capture_output=True)
    with open(os.path.join(tmp, "r.json")) as f:
        side = json.load(f)
    shutil.copyfile(rec, os.path.join(tmp, "bare.cu8"))

    for name, started in (("r.cu8", "2026-12-14T23:00:00Z"), ("bare.cu8", None)):
        p = run([name, "--preset", "sample-plan"], tmp)
        expect(f"{name} exit", p.returncode == 0, p.stderr.decode())
        states = collapse(jq_states(p))
        expect(f"{name} states", states[:2] == ["opening false", "running false"] and "running true" in states
               and states[-1] == "idle true", states)
        status = [e for e in events(p) if e["type"] == "radio_status"]
        last = status[-1]["playback"] if status else None
        expect(f"{name} played to the end", last is not None and last["pos"] == side["samples"] == last["total"],
               last)
        expect(f"{name} start time", last is not None and last["started_utc"] == started, last)
        expect(f"{name} rate", last is not None and last["sample_rate"] == 2048000.0, last)
        expect(f"{name} radio", all(e["radio_id"] == "replay" for e in status), status[:1])
        lines = events(p)
        rows = [e["seq"] for e in lines if e["type"] == "waterfall"]
        expect(f"{name} waterfall", rows == list(range(1, (side["samples"] + 262143) // 262144 + 1)), rows[-3:])
        frames = {}
        for e in lines:
            if e["type"] == "frame":
                frames[e["channel_id"]] = frames.get(e["channel_id"], 0) + 1
        expect(f"{name} frames", all(frames.get(c, 0) >= 10 for c in ("d1", "v1", "u1", "c1")), frames)
        kinds = {(e["channel_id"], e["rec"]["kind"]) for e in lines if e["type"] == "data"}
        for want in (("d1", "call"), ("u1", "report_a"), ("c1", "service_ids")):
            expect(f"{name} message {want}", want in kinds, sorted(kinds))
        quality = [e for e in lines if e["type"] == "rx_quality"]
        # The report of the restart at the end still holds the counts, the final one after it starts from zero.
        before_end = {q["ch"]: q for q in quality[-2]["channels"]} if len(quality) >= 2 else {}
        expect(f"{name} quality", sorted(before_end) == ["c1", "d1", "u1", "v1"]
               and before_end["c1"]["frames"] == frames.get("c1") and before_end["u1"]["expected"] == 0
               and before_end["c1"]["expected"] > 0, before_end)
        expect(f"{name} quality reset", quality and all(q["frames"] == 0 for q in quality[-1]["channels"]), quality[-1:])
        log = p.stderr.decode()
        expect(f"{name} log", "replay: デバイスを開いている" in log and "（読み出しの終わり）" in log, log)

    expect("nothing written without --out", not os.path.exists(os.path.join(tmp, "home"))
           and not os.path.exists(os.path.join(tmp, "replay")), os.listdir(tmp))

    # Recording and forwarding as the program does.
    peer = Peer()
    out = os.path.join(tmp, "out")
    p = run(["r.cu8", "--preset", "sample-plan", "--out", out, "--tcp", f"127.0.0.1:{peer.port}"], tmp)
    expect("recording exit", p.returncode == 0, p.stderr.decode())
    lines = events(p)
    sink = [e for e in lines if e["type"] == "tcp_sink_status"]
    expect("sink connected first", sink and sink[0]["connected"] is True, sink[:1])
    expect("sink dropped nothing", sink and sink[-1]["dropped"] == 0 and sink[-1]["last_error"] == "止めた", sink[-1:])
    expect("no writer errors", not [e for e in lines if e["type"] == "writer_error"], "")
    folder = os.path.join(out, "replay")
    names = {"d1": "試験_下り_データ", "v1": "試験_下り_音声", "u1": "試験_上り_データ", "c1": "試験_共通"}
    file_lines = []
    for ch, name in names.items():
        for kind, etype in (("frames", "frame"), ("events", "data")):
            found = glob.glob(os.path.join(folder, f"*_{name}.{kind}.jsonl"))
            recs = [e["rec"] for e in lines if e["type"] == etype and e["channel_id"] == ch]
            if not recs:
                expect(f"no {kind} file for {ch}", not found, found)
                continue
            expect(f"{kind} file of {ch}", len(found) == 1, found)
            if len(found) != 1:
                continue
            with open(found[0]) as f:
                text = f.read().splitlines()
            expect(f"{kind} lines of {ch} are the events' records", [json.loads(t) for t in text] == recs,
                   (len(text), len(recs)))
            file_lines += text
    for ch in ("d1", "u1"):
        for kind in ("frames", "events"):
            expect(f"{ch} {kind} file", glob.glob(os.path.join(folder, f"*_{names[ch]}.{kind}.jsonl")), ch)
    got = peer.lines()
    expect("the peer got the files' lines", sorted(got) == sorted(file_lines), (len(got), len(file_lines)))
    # Voice: one call's WAV file for v1 that audio tools open, as long as the decoded speech; the audio events
    # carry the same samples cleaned up, plus one tail per pause.
    wavs = glob.glob(os.path.join(folder, f"*_{names['v1']}_voice_*.wav"))
    expect("one WAV for v1", len(wavs) == 1, wavs)
    expect("WAVs only for v1", len(glob.glob(os.path.join(folder, "*.wav"))) == len(wavs), os.listdir(folder))
    if len(wavs) == 1:
        with wave.open(wavs[0]) as w:
            frames_in_wav = w.getnframes()
            expect("WAV format", (w.getframerate(), w.getnchannels(), w.getsampwidth()) == (8000, 1, 2), "")
        soxi = subprocess.run(["soxi", "-s", wavs[0]], capture_output=True, text=True)
        expect("soxi reads the WAV", soxi.returncode == 0 and int(soxi.stdout) == frames_in_wav, soxi.stdout)
        expect("WAV bytes", os.path.getsize(wavs[0]) == 44 + 2 * frames_in_wav, "")
        audio = [len(e["pcm"]) for e in lines if e["type"] == "audio" and e["channel_id"] == "v1"]
        tails = sum(1 for n in audio if n == 256)
        expect("audio is the recorded voice plus tails", tails >= 1 and sum(audio) == frames_in_wav + 256 * tails,
               (sum(audio), frames_in_wav, tails))
        expect("WAV holds voice", frames_in_wav > 8000 and frames_in_wav % 320 == 0, frames_in_wav)

    # The manual IQ switch and the constellation lease held on request, with the CPU sampler as the program runs it.
    iq_out = os.path.join(tmp, "iqout")
    p = run(["r.cu8", "--preset", "sample-plan", "--out", iq_out, "--record-iq", "--watch-constellation",
             "--speed", "0", "--events", os.path.join(tmp, "iq.jsonl")], tmp)
    expect("switches exit", p.returncode == 0 and p.stdout == b"", p.stderr.decode()[-1000:])
    with open(os.path.join(tmp, "iq.jsonl")) as f:
        kinds = {json.loads(line)["type"] for line in f}
    expect("constellation and iq events", {"constellation", "iq_recording"} <= kinds, sorted(kinds))
    cu8s = glob.glob(os.path.join(iq_out, "replay", "iq", "*.cu8"))
    expect("IQ recording with its side file", len(cu8s) == 1 and os.path.exists(cu8s[0][:-4] + ".json"), cu8s)
    p = run(["r.cu8", "--preset", "sample-plan", "--speed", "0"], tmp)
    kinds = {e["type"] for e in events(p)}
    expect("no constellation unless watched", "constellation" not in kinds and "iq_recording" not in kinds,
           sorted(kinds))

    p = run(["r.cu8", "--preset", "sample-plan", "--tcp", "127.0.0.1"], tmp)
    expect("bad --tcp", p.returncode == 2 and b"HOST:PORT" in p.stderr, p.stderr)

    p = run(["r.cu8", "--preset", "no-such-plan"], tmp)
    # The configuration is refused before anything starts, as the program refuses it.
    expect("missing preset exit", p.returncode == 1 and "プリセットが選ばれていないか、見つからない" in p.stderr.decode(),
           p.stderr)
    expect("missing preset events", jq_states(p) == [], p.stdout)

    p = run(["gone.cu8", "--preset", "sample-plan"], tmp)
    expect("missing recording exit", p.returncode == 1 and "No such file or directory" in p.stderr.decode(), p.stderr)
    expect("missing recording events", jq_states(p) == ["opening false", "error false"], p.stdout)
    lines = events(p)
    expect("missing recording message", lines and lines[-1]["state"]["message"] == "No such file or directory", lines)

    p = run(["r.cu8", "--preset", "sample-plan", "--presets", os.path.join(tmp, "none")], tmp)
    expect("missing presets folder", p.returncode == 1 and p.stdout == b"", (p.returncode, p.stdout))

    for args, status in (([], 2), (["r.cu8"], 2), (["r.cu8", "x.cu8", "--preset", "p"], 2), (["--help"], 0),
                         (["r.cu8", "--preset", "sample-plan", "--speed", "3"], 2),
                         (["r.cu8", "--preset", "sample-plan", "--speed", "fast"], 2)):
        p = run(args, tmp)
        expect(f"usage {args}", p.returncode == status, (p.returncode, p.stderr))
    expect("help text", run(["--help"], tmp).stdout.startswith(b"usage: orvek-replay"), "")

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
