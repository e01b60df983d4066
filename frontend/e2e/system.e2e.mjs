// The whole system as a new user meets it: scripts/run in a scratch folder (the real orvek-receiver under Xvfb,
// its web console, the sample recording), Chromium logged in with the printed password, every main panel live;
// then the faults a careless user makes. Screenshots of the main panels go to the build folder's "screenshots".
//

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { channelCounts, root, until } from "./harness.mjs";
import { showPanel } from "./trainsPage.mjs";

const buildDir = process.env.ORVEK_BUILD_DIR ?? path.join(root, "build", "release");
const shots = path.join(buildDir, "screenshots");


let scratch, run, browser, page;

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// scripts/run as a user starts it, without a display so it takes Xvfb; resolves once it printed its address.
function startRun(dir, port, { seconds = 120 } = {}) {
  const env = { ...process.env, ORVEK_BUILD_DIR: buildDir };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const proc = spawn(path.join(root, "scripts/run"), ["--no-build", "--dir", dir, "--port", String(port), "--seconds", String(seconds)], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  let err = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (err += d));
  const ended = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
  // A run that is meant to fail is awaited through `ended`.
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on("data", () => {
      const url = /open\s+(\S+)/.exec(out);
      const password = /password\s+(\S+)/.exec(out);
      if (url && password) resolve({ url: url[1].replace(/\/$/, ""), password: password[1] });
    });
    ended.then((code) => reject(new Error(`scripts/run ended (${code}): ${out}${err}`)));
  });
  ready.catch(() => {});
  return { proc, ready, ended, output: () => out + err };
}

function stopRun(r) {
  if (!r || r.proc.exitCode !== null || r.proc.signalCode !== null) return Promise.resolve();
  r.proc.kill("SIGINT");
  return r.ended;
}

const auth = () => "Basic " + Buffer.from(`orvek:${run.password}`).toString("base64");

async function call(name, args = {}) {
  const res = await fetch(`${run.url}/api/rpc/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: auth() },
    body: JSON.stringify(args),
  });
  const text = await res.text();
  return { status: res.status, body: text === "" ? null : JSON.parse(text) };
}

const list = (title, arrow) => page.getByRole("region", { name: `${title} ${arrow}`, exact: true });
const rowCount = async (region) => Number((await region.getByText(/^[\d,]+ 行$/).textContent()).replace(/[, 行]/g, ""));
const countOf = (ch) => channelCounts(page, ch).then((c) => c.frames);

async function shot(name, locator) {
  await (locator ?? page).screenshot({ path: path.join(shots, `${name}.png`) });
}

before(async () => {
  mkdirSync(shots, { recursive: true });
  scratch = mkdtempSync(path.join(tmpdir(), "orvek-system-"));
  const r = startRun(path.join(scratch, "run"), await freePort());
  run = { ...r, ...(await r.ready) };
  browser = await chromium.launch({
    executablePath: process.env.ORVEK_CHROMIUM ?? "/usr/bin/chromium",
    // The page plays as for a user who lets the site play sound: with no gesture in this test, a busy machine
    // otherwise sometimes gets the audio context kept suspended, and the voice check waits in vain.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required"],
  });
  const context = await browser.newContext({
    httpCredentials: { username: "orvek", password: run.password },
    locale: "ja-JP",
    viewport: { width: 1600, height: 1000 },
  });
  page = await context.newPage();
  await page.addInitScript(() => {
    // Voice blocks the page starts on its audio context.
    window.__scheduled = 0;
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...a) {
      window.__scheduled++;
      return start.apply(this, a);
    };
    // The page's audio context and its resume requests, to tell a context kept suspended from blocks that never came.
    window.__resumes = 0;
    const createGain = BaseAudioContext.prototype.createGain;
    BaseAudioContext.prototype.createGain = function (...a) {
      window.__audioContext = this;
      return createGain.apply(this, a);
    };
    const resume = AudioContext.prototype.resume;
    AudioContext.prototype.resume = function (...a) {
      window.__resumes++;
      return resume.apply(this, a);
    };
    window.__longTasks = [];
    new PerformanceObserver((l) => l.getEntries().forEach((e) => window.__longTasks.push(e))).observe({ type: "longtask", buffered: true });
  });
});

after(async () => {
  await browser?.close();
  await stopRun(run);
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test("the page of scripts/run shows the receiver running, the waterfall, every channel counting and the voice heard", async () => {
  await page.goto(run.url + "/");
  const receivers = page.getByRole("region", { name: "無線機" });
  await receivers.getByText("サンプル受信機").waitFor();
  await page.getByRole("toolbar").getByText("受信中").waitFor({ timeout: 30_000 });
  // A running receiver shows its rate among its figures.
  await until("the receiver running", async () => /(復号率|同期率)/.test(await page.getByTestId("figures-r1").textContent()), 30_000);

  // Rows drawn from the binary waterfall frames.
  await until("waterfall rows", async () => Number(await page.getByTestId("wf-canvas-r1").getAttribute("data-rows")) >= 30, 60_000);

  // Every channel of the preset is monitored and its count rises.
  const channels = ["d1", "v1", "u1", "c1"];
  const first = {};
  for (const ch of channels) first[ch] = await until(`frames counted on ${ch}`, () => countOf(ch).then((n) => n > 0 && n), 60_000);
  for (const ch of channels) await until(`the count of ${ch} rising`, () => countOf(ch).then((n) => n > first[ch]), 60_000);

  const downEvents = list("復号情報", "↓");
  await until("decoded records listed", async () => (await rowCount(downEvents)) > 3, 60_000);
  // Voice frames of v1 are heard: its chip stands in the toolbar and blocks are started on the audio context.
  await page.getByRole("toolbar").getByTitle(/音声（クリックでミュートを切り替え）$/).first().waitFor({ timeout: 60_000 });
  await until("voice blocks started on the audio context", () => page.evaluate(() => window.__scheduled > 5), 60_000).catch(
    async (e) => {
      const audio = await page.evaluate(() => ({
        state: window.__audioContext?.state ?? "no context",
        time: window.__audioContext?.currentTime,
        resumes: window.__resumes,
        started: window.__scheduled,
      }));
      throw new Error(`${e.message} (audio: ${JSON.stringify(audio)})`);
    },
  );
  await shot("main");
  await shot("waterfall", page.getByTestId("wf-canvas-r1"));
  await shot("channels", page.getByRole("table", { name: "チャンネル一覧" }));
});

test("the frames list fills to its 5,000 rows and scrolls end to end", async () => {
  const reception = page.getByRole("region", { name: "無線機" });
  // At the recording's own pace, as with a dongle: the four channels give 5,000 frames within the first minute.
  const frames = list("生フレーム", "↓");
  const upFrames = list("生フレーム", "↑");
  // The page keeps the newest 5,000 frames of both directions; the downlink list shows its share of them.
  // Both counts are read in one task of the page: a batch arriving between two reads moves frames from one list
  // to the other, and two separate reads could see the sum short of the cap.
  const held = async () => {
    const regions = [await frames.elementHandle(), await upFrames.elementHandle()];
    return page.evaluate(
      (all) =>
        all.reduce((sum, region) => {
          const badge = [...region.querySelectorAll("span")].find((s) => /^[\d,]+ 行$/.test(s.textContent));
          return sum + Number(badge.textContent.replace(/[, 行]/g, ""));
        }, 0),
      regions,
    );
  };
  await until(
    "5,000 frames held",
    async () => {
      // At the end of the recording the user plays it again from the start.
      const again = reception.getByRole("button", { name: "先頭から再生" });
      if ((await again.count()) > 0) await again.click({ timeout: 1000 }).catch(() => {});
      return (await held()) >= 5000;
    },
    240_000,
  );
  assert.equal(await held(), 5000);
  assert.ok((await rowCount(frames)) > 3000);
  await shot("frames", frames);

  const result = await frames.evaluate(async (region) => {
    const box = region.querySelector('[role="list"]').parentElement;
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const start = performance.now();
    // The end is read again at each step: rows measured on the way (and frames still arriving) move it, and on
    // a busy machine a step may land before the list has caught up, so only a few steps in a row that move
    // nothing end a pass.
    for (const down of [true, false]) {
      let stalled = 0;
      while (stalled < 5) {
        const end = down ? box.scrollHeight - box.clientHeight : 0;
        if (Math.abs(box.scrollTop - end) <= 1) break;
        const before = box.scrollTop;
        const step = box.clientHeight * 0.9;
        box.scrollTop = down ? Math.min(end, before + step) : Math.max(end, before - step);
        await frame();
        stalled = box.scrollTop === before ? stalled + 1 : 0;
      }
      if (down) var bottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
    }
    return {
      bottom,
      top: box.scrollTop === 0,
      longest: Math.max(0, ...window.__longTasks.filter((e) => e.startTime >= start).map((e) => e.duration)),
    };
  });
  assert.ok(result.bottom && result.top, JSON.stringify(result));
  // A figure, not a verdict: on a loaded machine any task can stretch.
  console.log(`# longest task of the page while scrolling 5,000 frames end to end: ${result.longest.toFixed(0)} ms (goal 50 ms)`);
});

test("the sample plan's trains and notices reach their panels", async () => {
  // The trains the plan names, in the trains panel, and the notice texts it sends on d1 and c1.
  await showPanel(page, "列車");
  await page.getByText("1234M", { exact: true }).first().waitFor({ timeout: 60_000 });
  await page.getByText("567M", { exact: true }).first().waitFor({ timeout: 60_000 });
  await shot("trains");
  await showPanel(page, "通告");
  const notice = page.getByRole("region", { name: "通告" }).getByRole("button", { name: /運転見合わせ/ }).first();
  await notice.waitFor({ timeout: 60_000 });
  await notice.click();
  await page.getByRole("region", { name: "通告" }).getByText("強風のため、東京〜品川間で運転を見合わせています。").first().waitFor();
  await shot("notices");
});

test("the recording deleted while playing plays on; the next start shows the file's error", async () => {
  const rec = path.join(scratch, "run", "data", "sample.cu8");
  assert.ok(existsSync(rec));
  // Playing: a recording at its end plays again from the start on "resume", as "先頭から再生" sends it.
  const status = await call("states");
  if (JSON.stringify(status.body).includes('"ended":true') || !(await until("playing", async () => (await countOf("d1")) > 0, 5_000).catch(() => false)))
    await call("cu8_control", { radioId: "r1", command: { type: "resume" } });
  const playing = await countOf("d1");
  await until("frames counted while playing", () => countOf("d1").then((n) => n > playing), 60_000).catch(async () => {
    await call("cu8_control", { radioId: "r1", command: { type: "resume" } });
    await until("frames counted after a resume", () => countOf("d1").then((n) => n !== playing), 60_000);
  });
  unlinkSync(rec);
  const before = await countOf("d1");
  await until("frames still counted from the open file", () => countOf("d1").then((n) => n > before), 60_000);
  const stop = page.getByRole("button", { name: "■ 停止" });
  await stop.click();
  const start = page.getByRole("button", { name: "▶ 開始" });
  await until("start enabled", () => start.isEnabled(), 30_000);
  await start.click();
  // The receiver's line shows the error's message with the button that tries again.
  const radio = page.getByTestId("radio-r1");
  const retry = radio.getByRole("button", { name: "再接続" });
  await retry.waitFor({ timeout: 30_000 });
  const message = (await retry.locator("..").textContent()).replace(/再接続$/, "");
  assert.ok(message.length > 0, "an error message stands before the button");
  console.log(`# after the recording was deleted: ${message}`);
  assert.equal(run.proc.exitCode, null, "the program still runs");
  assert.equal((await call("load_config_cmd")).status, 200);
});

test("a browser from a non-loopback Host or Origin is refused", async () => {
  const ok = await fetch(run.url + "/", { headers: { Authorization: auth() } });
  assert.equal(ok.status, 200);
  for (const headers of [{ Host: "evil.example" }, { Origin: "http://evil.example" }]) {
    // fetch cannot set Host: a raw request does.
    const status = await new Promise((resolve, reject) => {
      const u = new URL(run.url);
      const sock = net.connect(Number(u.port), u.hostname, () => {
        const h = { Host: u.host, Authorization: auth(), ...headers };
        sock.write(`GET /api/rpc/load_config_cmd HTTP/1.1\r\n${Object.entries(h).map(([k, v]) => `${k}: ${v}\r\n`).join("")}Connection: close\r\n\r\n`);
      });
      let text = "";
      sock.on("data", (d) => (text += d));
      sock.on("end", () => resolve(Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1])));
      sock.on("error", reject);
    });
    assert.equal(status, 403, JSON.stringify(headers));
  }
});

test("a second scripts/run on the same folder says so and ends; a taken port is named", async () => {
  const dir = path.join(scratch, "run");
  const second = startRun(dir, 1025);
  assert.equal(await second.ended, 1);
  assert.match(second.output(), /another scripts\/run is already running/);
  assert.ok((await call("load_config_cmd")).status === 200, "the first one still answers");

  const port = Number(new URL(run.url).port);
  const third = startRun(path.join(scratch, "other"), port, { seconds: 2 });
  assert.equal(await third.ended, 1);
  assert.match(third.output(), /web console を始められない: .*/);
  assert.ok((await call("load_config_cmd")).status === 200);
});

test("a read-only settings folder: the save failure is shown and nothing is lost", { skip: process.getuid?.() !== 0 && "a read-only bind mount needs root" }, async () => {
  const settings = path.join(scratch, "run", "home", "config", "jp.orvek.receiver");
  const file = path.join(settings, "config.json");
  const before = readFileSync(file, "utf8");
  const mount = (...args) => {
    const r = spawnSync("mount", args);
    assert.equal(r.status, 0, `mount ${args.join(" ")}: ${r.stderr}`);
  };
  mount("--bind", settings, settings);
  try {
    mount("-o", "remount,bind,ro", settings);
    await page.getByRole("checkbox", { name: "生フレームの列" }).click();
    await page.getByText(/^設定の保存に失敗: .+/).first().waitFor({ timeout: 30_000 });
    console.log(`# saving into a read-only folder: ${await page.getByText(/^設定の保存に失敗: .+/).first().textContent()}`);
    assert.equal(readFileSync(file, "utf8"), before);
  } finally {
    spawnSync("umount", [settings]);
  }
  assert.equal(readFileSync(file, "utf8"), before);
  assert.equal(run.proc.exitCode, null, "the program still runs");
});
