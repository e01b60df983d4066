// Gain panels, window plans and the SoapySDR state on the real program: no USB device here, Debian's
// libSoapySDR, and the scripted SoapySDR test module for a device with gain elements.

import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, pageAddress, pageModule, root, rpc, startConsole, stopProcess } from "./harness.mjs";

const buildDir = process.env.ORVEK_BUILD_DIR ?? path.join(root, "build", "release");
const homes = [];
const stops = [];
let browser, context;

function scratch(config = null) {
  const home = mkdtempSync(path.join(tmpdir(), "orvek-e2e-gains-"));
  homes.push(home);
  const data = path.join(home, "data");
  mkdirSync(data);
  if (config) writeFileSync(path.join(data, "config.json"), JSON.stringify(config));
  return { home, data };
}

async function serve(config, env = {}) {
  const server = await startConsole(scratch(config), 0, env);
  const front = await pageAddress(server);
  stops.push(async () => {
    await front.close();
    await stopProcess(server.proc);
  });
  return { server, front };
}

before(async () => {
  ({ browser, context } = await launchBrowser());
});

after(async () => {
  await browser?.close();
  for (const stop of stops) await stop();
  for (const h of homes) rmSync(h, { recursive: true, force: true });
});

const receiver = (over) => ({
  id: "r1",
  label: "下り",
  center_hz: 158000000,
  sample_rate: 2048000,
  ppm: 0,
  gain_auto: false,
  preset: "sample-plan",
  monitored: [],
  ...over,
});

test("an RTL-SDR that is not attached offers the built-in gains, and the loaded SoapySDR is named", async () => {
  const { server, front } = await serve({
    radios: [receiver({ device: { type: "rtl_sdr", serial: "00000001" }, gain: { type: "rtl_sdr", gain: { mode: "manual_db", db: 40.2 }, bias_t: false, direct_sampling: false } })],
  });
  const status = (await rpc(server.url, "soapy_status")).body;
  assert.equal(status.state, "loaded", JSON.stringify(status));
  const page = await context.newPage();
  await page.goto(front.url + "/");
  await page.getByRole("button", { name: "⚙ 設定" }).click();
  const device = page.getByRole("combobox", { name: "デバイス" });
  assert.equal(await device.locator("option:checked").textContent(), "rtlsdr:00000001（未接続）");
  const gains = page.getByRole("combobox", { name: "チューナーゲイン" });
  const texts = await gains.locator("option").allTextContents();
  assert.equal(texts.length, 29);
  assert.deepEqual([texts[0], texts[22], texts[28]], ["0.0 dB", "40.2 dB", "49.6 dB"]);
  assert.equal(await gains.inputValue(), "40.2");
  await page.getByText(`SoapySDR ${status.lib_version} を読み込みました`).waitFor();
  await page.close();
});

test("a bare library name in ORVEK_SOAPY_LIB is refused with its value", async () => {
  const { front } = await serve(null, { ORVEK_SOAPY_LIB: "libSoapySDR.so.0.8" });
  const page = await context.newPage();
  await page.goto(front.url + "/");
  await page.getByText("SoapySDR を読み込めません: ORVEK_SOAPY_LIB はフルパスで指定する（今の値: libSoapySDR.so.0.8）").waitFor();
  await page.close();
});

test("a scripted SoapySDR device shows a slider per gain element, its plans and an impossible window", async () => {
  const home = scratch();
  const script = path.join(home.home, "devices.txt");
  writeFileSync(script, "driver=orvektest,serial=T1,label=試験機,rates=256000:256000;2000001:2000001,gains=LNA:0:30:1;TIA:0:12:0,agc=1\n");
  const { front } = await serve(null, {
    SOAPY_SDR_PLUGIN_PATH: path.join(buildDir, "soapy_modules"),
    ORVEK_SOAPY_TEST_DEVICES: script,
  });
  const page = await context.newPage();
  await page.goto(front.url + "/");
  await page.getByRole("button", { name: "＋ 無線機を追加" }).click();
  const value = await page.getByRole("combobox", { name: "デバイス" }).inputValue();
  assert.match(value, /^\d+\/soapy:orvektest:serial=T1$/);
  const lna = page.getByRole("slider", { name: "LNA" });
  await lna.waitFor();
  assert.equal(await lna.inputValue(), "15");
  assert.equal(await page.getByRole("slider", { name: "TIA" }).inputValue(), "6");
  assert.equal(await page.getByRole("slider", { name: "TIA" }).getAttribute("step"), "0.5");
  await page.getByRole("checkbox", { name: "デバイスの AGC" }).waitFor();
  const windows = page.getByRole("combobox", { name: "窓幅" }).locator("option");
  assert.deepEqual(await windows.allTextContents(), [
    "256 ksps",
    "1.024 Msps（この機種では使えない）",
    "1.536 Msps（この機種では使えない）",
    "2.048 Msps（この機種では使えない）",
  ]);
  assert.deepEqual(await windows.evaluateAll((os) => os.map((o) => o.disabled)), [false, true, true, true]);
  await page.close();
});

test("the page's receiver records of every gain model come back from the server unchanged", async () => {
  const { server } = await serve(null);
  const { newRadio, withDeviceOption, optionValue } = await pageModule("lib/radioDevices.ts");
  const entries = [
    { driver: "rtlsdr", serial: "00000001", label: "", unique: true },
    { driver: "hackrf", serial: "0000000000000000a06063c8234e925f", label: "", unique: true },
    { driver: "airspy", serial: "26A564DC342A5A17", label: "", unique: true },
    { driver: "soapy", serial: "", label: "", unique: true, soapy_driver: "lime", args: { addr: "24607:1027", media: "USB 3.0" } },
  ];
  const loaded = (await rpc(server.url, "load_config_cmd")).body;
  const base = { ...newRadio(loaded, { devices: [], errors: [] }, 1), center_hz: 158000000, sample_rate: 2048000, preset: "sample-plan" };
  const radios = [];
  const add = (r) => radios.push({ ...r, id: `r${radios.length + 1}` });
  entries.forEach((e, i) => add(withDeviceOption(base, optionValue(e, i), entries)));
  add(base);
  add({ ...withDeviceOption(base, "rtltcp:", entries), device: { type: "rtl_tcp", host: "127.0.0.1", port: 1234, control: false } });
  add({ ...withDeviceOption(base, "spyserver:", entries), device: { type: "spy_server", host: "127.0.0.1", port: 5555 } });
  // Values a user sets on the panels.
  add({ ...radios[0], gain: { type: "rtl_sdr", gain: { mode: "auto" }, bias_t: true, direct_sampling: true } });
  add({ ...radios[0], gain: { type: "rtl_sdr", gain: { mode: "manual_db", db: 49.6 }, bias_t: false, direct_sampling: false }, gain_auto: true, ppm: -1.5 });
  add({ ...radios[3], gain: { type: "soapy", agc: true, elements: { LNA: 15, TIA: 6.5 }, bias_t: true } });
  add({ ...radios[1], gain: { type: "hack_rf", amp: true, lna_db: 40, vga_db: 62, bias_t: true }, gain_auto: true });
  add({ ...radios[2], gain: { type: "airspy", lna: 14, mixer: 0, vga: 15, lna_agc: true, mixer_agc: true, bias_t: true } });
  const kinds = new Set(radios.map((r) => r.gain.type));
  assert.deepEqual([...kinds].sort(), ["airspy", "hack_rf", "none", "rtl_sdr", "soapy", "spy_server"]);
  const config = { ...loaded, radios };
  const saved = await rpc(server.url, "save_config_cmd", { config });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const back = (await rpc(server.url, "load_config_cmd")).body;
  assert.deepEqual(back.radios, radios);
});
