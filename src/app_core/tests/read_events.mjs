// Reads engine event lines with the page's own parser (JSON.parse) and reports what it found.
//   node read_events.mjs keys EVENTS      one line per event: its "type", its keys and those of "rec"
//   node read_events.mjs floats EVENTS BITS
//     BITS holds one line per event: "32" or "64" and the expected bit patterns (hex) of the event's floats, in
//     order; the floats are the bins of a waterfall, the sample rate of a radio_status's playback, or the numbers
//     of a data record's detail array. Prints every mismatch, then "checked N".
import { readFileSync } from 'node:fs';

const lines = (path) => readFileSync(path, 'utf8').split('\n').filter((l) => l.length > 0);
const [mode, eventsPath, bitsPath] = process.argv.slice(2);

if (mode === 'keys') {
  for (const line of lines(eventsPath)) {
    const o = JSON.parse(line);
    const rec = o.rec && typeof o.rec === 'object' ? JSON.stringify(Object.keys(o.rec)) : 'null';
    console.log(`${o.type} ${JSON.stringify(Object.keys(o))} ${rec}`);
  }
} else if (mode === 'floats') {
  const events = lines(eventsPath);
  const expected = lines(bitsPath);
  if (events.length !== expected.length) throw new Error(`${events.length} events, ${expected.length} bit lines`);
  const f32 = new Float32Array(1);
  const u32 = new Uint32Array(f32.buffer);
  const f64 = new Float64Array(1);
  const u64 = new BigUint64Array(f64.buffer);
  let checked = 0;
  events.forEach((line, i) => {
    const o = JSON.parse(line);
    const values =
      o.type === 'waterfall' ? o.bins : o.type === 'radio_status' ? [o.playback.sample_rate] : o.rec.detail;
    const [width, ...want] = expected[i].split(' ');
    if (values.length !== want.length) {
      console.log(`event ${i}: ${values.length} values, ${want.length} expected`);
      return;
    }
    values.forEach((v, j) => {
      let got;
      if (width === '32') {
        f32[0] = Math.fround(v);
        got = u32[0].toString(16).padStart(8, '0');
      } else {
        f64[0] = v;
        got = u64[0].toString(16).padStart(16, '0');
      }
      if (typeof v !== 'number' || got !== want[j]) {
        console.log(`event ${i} value ${j}: ${v} reads as ${got}, want ${want[j]}`);
      }
      ++checked;
    });
  });
  console.log(`checked ${checked}`);
} else {
  throw new Error(`unknown mode ${mode}`);
}
