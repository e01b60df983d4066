// Audio and waterfall messages of the real console read alike with the page's decoder and with Python's struct.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import WebSocket from "ws";
import { basicAuth, pageModule, rpc, scratchHome, startConsole, stopProcess } from "./harness.mjs";

let scratch, server, parseEventFrame;

before(async () => {
  scratch = scratchHome({ seconds: 4 });
  server = await startConsole(scratch);
  ({ parseEventFrame } = await pageModule("lib/transport/frame.ts"));
});

after(async () => {
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

const pythonReader = `
import json, struct, sys
def text(b, o):
    (n,) = struct.unpack_from("<H", b, o)
    return b[o + 2:o + 2 + n].decode("utf-8"), o + 2 + n
out = []
for name in sys.argv[1:]:
    b = open(name, "rb").read()
    if b[0] == 1:
        (seq,) = struct.unpack_from("<Q", b, 1)
        radio, o = text(b, 9)
        channel, o = text(b, o)
        pcm = list(struct.unpack_from("<%dh" % ((len(b) - o) // 2), b, o))
        out.append({"type": "audio", "radio_id": radio, "channel_id": channel, "seq": seq, "pcm": pcm})
    else:
        seq, center, span = struct.unpack_from("<QQI", b, 1)
        radio, o = text(b, 21)
        bins = list(struct.unpack_from("<%df" % ((len(b) - o) // 4), b, o))
        out.append({"type": "waterfall", "radio_id": radio, "seq": seq, "center_hz": center, "span_hz": span, "bins": bins})
print(json.dumps(out))
`;

test("kinds 1 and 2 from a Node client decode alike in the page and in Python", async () => {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/api/events`, { headers: { Authorization: basicAuth() } });
  const got = { 1: [], 2: [] };
  const done = new Promise((resolve, reject) => {
    ws.on("message", (data, isBinary) => {
      if (!isBinary) return;
      const b = Buffer.from(data);
      if (got[b[0]] && got[b[0]].length < 3) got[b[0]].push(b);
      if (got[1].length >= 1 && got[2].length >= 3) resolve();
    });
    ws.on("error", reject);
    ws.on("close", () => reject(new Error("feed closed")));
  });
  await new Promise((r) => ws.once("open", r));
  const config = (await rpc(server.url, "load_config_cmd")).body;
  assert.equal((await rpc(server.url, "apply_config", { config })).status, 200);
  await done;
  ws.removeAllListeners("close");
  ws.close();

  const frames = [...got[1], ...got[2]];
  const files = frames.map((b, i) => {
    const f = path.join(scratch.home, `m${i}.bin`);
    writeFileSync(f, b);
    return f;
  });
  const py = spawnSync("/usr/bin/python3", ["-c", pythonReader, ...files]);
  assert.equal(py.status, 0, String(py.stderr));
  const expected = JSON.parse(String(py.stdout));
  const decoded = frames.map((b) => parseEventFrame(new Uint8Array(b)));
  assert.deepEqual(decoded, expected);
  assert.equal(decoded[0].type, "audio");
  assert.equal(decoded[0].radio_id, "r1");
  assert.ok(decoded[0].pcm.length > 0);
  const wf = decoded.find((d) => d.type === "waterfall");
  assert.equal(wf.center_hz, 158000000);
  assert.ok(wf.bins.length > 0 && wf.bins.every(Number.isFinite));
});
