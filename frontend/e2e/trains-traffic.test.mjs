// Real traffic into the trains and notices panels: the test-signal generator's sample plan served over rtl_tcp
// to the real program, which writes today's events file. A page opened while the recording plays (its panels
// seeded from the file and fed live) and one opened after it (seeded only) show the trains of the generator's
// listing, each once, with the cars and stations of their registrations, and the listing's notices.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, rpc, root, scratchHome, startConsole, stopProcess, until } from "./harness.mjs";
import { noticeCount, showPanel, today, trainCount } from "./trainsPage.mjs";

const iqServe = path.join(process.env.ORVEK_BUILD_DIR ?? path.join(root, "build", "release"), "tools/iq_serve/iq-serve");
if (!existsSync(iqServe)) throw new Error(`iq-serve is not built at ${iqServe}`);

let scratch, server, front, browser, iq;

before(async () => {
  scratch = scratchHome({ seconds: 30 });
  server = await startConsole(scratch);
  front = await pageAddress(server);
  ({ browser } = await launchBrowser());
});

after(async () => {
  await browser?.close();
  await front?.close();
  if (iq) await stopProcess(iq);
  if (server) await stopProcess(server.proc);
  scratch?.cleanup();
});

function serveRecording() {
  // Without --once it serves the recording again to each reconnection, so playback goes on until the test ends it.
  iq = spawn(iqServe, ["--rtl-tcp", "127.0.0.1:0", scratch.rec], { stdio: ["ignore", "pipe", "ignore"] });
  const lines = createInterface({ input: iq.stdout });
  return new Promise((resolve, reject) => {
    lines.on("line", (l) => {
      const m = JSON.parse(l);
      if (m.listening) resolve(Number(m.listening.split(":").pop()));
    });
    iq.on("exit", (c) => reject(new Error(`iq-serve ended (${c})`)));
  });
}

const trainKinds = new Set(["registration", "call", "call_radio", "call_setup", "notice", "report_a", "report_b", "report_c"]);
// Today's events files as they stand: their text, and the records of its whole lines.
const todaysText = () =>
  readdirSync(scratch.out)
    .filter((n) => n.startsWith(`${today()}_`) && n.endsWith(".events.jsonl"))
    .sort()
    .map((n) => readFileSync(path.join(scratch.out, n), "utf8"))
    .join("\n");
const recordsOf = (text) =>
  text.split("\n").flatMap((l) => {
    // The last line may be half written while the program runs.
    try {
      return [JSON.parse(l)];
    } catch {
      return [];
    }
  });
const records = () => recordsOf(todaysText());

// What the two panels show, read once each panel has drawn its rows.
async function panels(page) {
  await showPanel(page, "列車");
  const rows = page.getByRole("list", { name: "列車の一覧" }).getByRole("listitem");
  const trainsN = await until("train rows drawn", async () => {
    const n = await trainCount(page);
    return (await rows.count()) === n ? String(n) : null;
  });
  // Number, car, station and count: the latest kind may differ, since live records count in the order they
  // arrive and records read back in the order of their times, which a receiver does not always keep.
  const trains = (await rows.evaluateAll((els) => els.map((e) => [2, 3, 4, 7].map((i) => e.children[i].textContent).join(" | ")))).sort();
  await showPanel(page, "通告");
  const buttons = page.getByRole("region", { name: "通告" }).getByRole("button");
  const noticesN = await until("notice rows drawn", async () => {
    const n = await noticeCount(page);
    return (await buttons.count()) === n ? String(n) : null;
  });
  const notices = (await buttons.allTextContents()).sort();
  return { trains, notices, counts: [Number(trainsN), Number(noticesN)] };
}

async function newPage() {
  const page = await browser.contexts()[0].newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(front.url + "/");
  return page;
}

test("trains and notices of the played plan, alike in a page opened during and one opened after playback", async () => {
  const listing = JSON.parse(readFileSync(scratch.rec.replace(/\.cu8$/, ".listing.json"), "utf8"));
  const sent = listing.channels.filter((c) => c.id === "d1" || c.id === "u1").flatMap((c) => c.messages ?? []);
  const wantTrains = [...new Set(sent.filter((m) => m.records.some((k) => trainKinds.has(k)) && m.fields.train).map((m) => m.fields.train))].sort();
  const wantNotices = [...new Map(sent.filter((m) => m.kind === "notice").map((m) => [m.fields.id, m.fields])).values()];
  assert.ok(wantTrains.length >= 3 && wantNotices.length >= 2, JSON.stringify({ wantTrains, wantNotices }));

  const port = await serveRecording();
  const config = (await rpc(server.url, "load_config_cmd")).body;
  config.radios = [
    {
      ...config.radios[0],
      device: { type: "rtl_tcp", host: "127.0.0.1", port },
      gain: { type: "rtl_sdr", gain: { mode: "auto" }, bias_t: false, direct_sampling: false },
      monitored: ["d1", "u1"],
    },
  ];
  assert.equal((await rpc(server.url, "apply_config", { config })).status, 200);

  // Mid-playback: some records are in the file already, more come live.
  await until("records in today's file", () => records().some((r) => trainKinds.has(r.kind)), 60_000);
  const during = await newPage();
  await showPanel(during, "列車");
  await until("the first page lists a train", async () => (await trainCount(during)) > 0);
  // More records after the first page filled reach it live only.
  const tracked = () => records().filter((r) => trainKinds.has(r.kind)).length;
  const seen = tracked();
  await until("more records written", () => tracked() > seen + 20, 120_000);
  await stopProcess(iq);
  await until("the receiver lost its source", async () => {
    const states = (await rpc(server.url, "states")).body;
    return states.length === 1 && states[0].state.state !== "running";
  }, 60_000);

  const afterwards = await newPage();
  // The program goes on writing what it decoded before its source went, so the file and the pages are read
  // together, again and again, until the file stood still across a reading of both pages and the pages agree
  // with it: the listing's trains, each counting every record of the file, and the page opened during playback
  // showing what the one opened after it does. A page that lost a record never agrees.
  const byNo = (rows, no) => rows.find((t) => t.startsWith(`${no} | `));
  const { shown, written } = await until("both pages agree with the whole file", async () => {
    const text = todaysText();
    const shown = await panels(afterwards);
    const early = await panels(during);
    const still = todaysText() === text;
    const written = recordsOf(text);
    const off = wantTrains.flatMap((no) => {
      const row = byNo(shown.trains, no);
      const counted = written.filter((r) => trainKinds.has(r.kind) && r.detail?.train_no === no).length;
      return row?.endsWith(` | ${counted}`) ? [] : [`${row ?? no} counts ${counted}`];
    });
    // Each notice of the listing once under its title; the pieces of a notice cut where a pass of the
    // recording begins or ends have no id and stand on their own.
    const once = wantNotices.every((n) => shown.notices.filter((t) => t.includes(n.title)).length === 1);
    const alike = JSON.stringify(early) === JSON.stringify(shown);
    if (still && shown.trains.length === wantTrains.length && off.length === 0 && once && alike) return { shown, written };
    throw new Error(JSON.stringify({ still, off, once, during: early, afterwards: shown, wantTrains, wantNotices }));
  }, 60_000);

  // The cars and stations come from the registrations the program wrote.
  const lastReg = new Map();
  for (const r of written) if (r.kind === "registration") lastReg.set(r.detail.train_no, r.detail);
  for (const no of wantTrains) {
    const row = byNo(shown.trains, no);
    const reg = lastReg.get(no);
    if (reg) {
      const car = [reg.class_label, reg.formation].filter((x) => typeof x === "string" && x !== "").join(" ");
      if (car) assert.ok(row.includes(car), `${row} has car ${car}`);
    }
  }
  // Every body opens under its title.
  const region = afterwards.getByRole("region", { name: "通告" });
  for (const n of wantNotices) await region.getByRole("button", { name: new RegExp(n.title) }).click();
  for (const n of wantNotices) await region.getByText(n.body, { exact: false }).first().waitFor();
});
