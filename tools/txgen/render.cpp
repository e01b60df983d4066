/*
 * Turns channel plans into transmitted samples and into JSON that says what was sent.
 * build_channel comes first: it makes a channel's slots, hands their symbols to a ChannelSynth,
 * and works out which slots and messages lie whole inside the recording. The renderers then add
 * the synths' signals and seeded noise into float samples, for one channel at the channel rate or
 * for the sum of channels at the plan's rate, where cu8_scale and quantize_cu8 reduce them to
 * bytes. listing_json reads the same ChannelTx data, so it describes the slots that were rendered.
 * ChannelTx keeps a pointer to its ChannelPlan, so the plans must stay alive and in place until
 * rendering and listing are done.
 */
#include "render.h"

#include "base/invariant.h"
#include "base/json/write.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvek::txgen {
namespace {

// A slot is 192 symbols. Positions elsewhere count units of 4 channel samples, two to a symbol, so
// a slot is also 384 units or 1536 samples: 40 ms at 38400 S/s.
constexpr double kSlotSeconds = 192.0 / kSymbolRate;

// Looks at the lowest bit of each byte only, so the input is one bit per byte, not packed bytes.
std::string bit_string(std::span<const std::uint8_t> bits) {
  std::string s(bits.size(), '0');
  for (std::size_t i = 0; i < bits.size(); ++i) s[i] = static_cast<char>('0' + (bits[i] & 1u));
  return s;
}

// Linear power relative to 0 dB: level 0 gives 1, level -6 about 0.25. It reads the base level
// only, not later level changes in the plan.
double channel_power(const ChannelPlan& ch) { return std::pow(10.0, ch.impairments.level_db / 10.0); }

}  // namespace

// The table is built on the first call and lives until the program ends, so a reference to it does
// not dangle in a synth that outlives its builder.
const PulseTable& tx_pulse() {
  static const PulseTable pulse(8, kRolloff);
  return pulse;
}

namespace {

// Only what went out whole is listed as sent; a call whose end was cut off lists no end.
void keep_sent_messages(ChannelTx& tx, std::size_t sent) {
  // Here sent is an exclusive limit on slot indices. With slots 3, 5, 7 and a limit of 6, a call
  // keeps slots 3 and 5, loses its "call_end" record and counts as sent; another kind of message
  // with the same slots is marked unsent and keeps its list.
  for (SentMessage& m : tx.messages) {
    // A call runs on while its status words go out: what went before the end of the recording was sent.
    if (m.kind == "call") {
      // This test must come before the erase below, which removes the very slot it looks at. It
      // takes the last entry as the highest, so slots must be in ascending order.
      if (!m.complete || (!m.slots.empty() && m.slots.back() >= sent)) std::erase(m.records, std::string("call_end"));
      std::erase_if(m.slots, [&](std::uint64_t s) { return s >= sent; });
    }
    // For a call the slots past the limit are gone by now, so one remaining slot is enough; a call
    // with none left is unsent.
    m.sent = (m.complete || m.kind == "call") && !m.slots.empty() &&
             std::all_of(m.slots.begin(), m.slots.end(), [&](std::uint64_t s) { return s < sent; });
  }
}

// A slot lies whole in the recording when the phasor after its last symbol does: the decoder samples up to it.
bool ends_within(double phasor_after_s, double seconds) { return phasor_after_s <= seconds; }

}  // namespace

// The same plan, length and seed give the same channel, because traffic, bursts and phases draw
// from the one generator in a fixed order. Adding or moving a draw changes what follows it.
ChannelTx build_channel(const ChannelPlan& plan, double seconds, std::uint64_t seed) {
  ChannelTx tx;
  tx.plan = &plan;
  std::mt19937_64 rng(seed);
  // Rounded up so that a continuous channel is still transmitting when the recording ends. One
  // second gives 25 slots, but with start_units 96 the first phasor is at 400 / 38400 s, about
  // 10.4 ms, so without timing offset or drift the 25th slot runs over the end and 24 are whole.
  const auto slot_count = static_cast<std::size_t>(std::ceil(seconds / kSlotSeconds));
  std::vector<Transmission> runs;
  std::vector<SlotItem> items = plan.slots;
  // Traffic replaces the plan's slot list; the messages it returns refer to slots by index.
  if (plan.read_traffic) {
    auto traffic = plan.read_traffic(seed);
    if (!traffic) broken_invariant("the plan's traffic was checked when it was read");
    TrafficPlan laid = schedule_traffic(*traffic, plan.link, slot_count, seconds, plan.slot_type_phase, plan.started_s, rng);
    items = std::move(laid.slots);
    tx.messages = std::move(laid.messages);
  }
  // Phasor 0 sits at sample 4 * position + 16 of the channel stream.
  const double start_s = static_cast<double>(4 * plan.start_units + 16) / kChannelRate;
  // Each uplink burst becomes a Transmission of its own, while the downlink below is a single one.
  // The run number given to phasor_time is therefore the burst number here and 0 there.
  if (plan.uplink) {
    // Whole bursts with silence before each, as long as they fit.
    const auto end_units = static_cast<std::uint64_t>(seconds * kSymbolRate * 2);
    // The end of the previous burst in units; the next gap is counted from here, so a gap of 0.1 s
    // moves the start on by 960 units.
    std::uint64_t units = plan.start_units;
    std::vector<std::pair<std::uint64_t, std::vector<SentSlot>>> bursts;
    for (std::size_t n = 0; !items.empty(); ++n) {
      // The list is repeated from its start until a burst no longer fits; an empty list sends
      // nothing.
      const SlotItem& item = items[n % items.size()];
      const std::uint64_t start = units + static_cast<std::uint64_t>(std::llround(item.gap_s * kSymbolRate * 2));
      auto slots = build_uplink_burst(item, bursts.size(), rng);
      // Keeps 96 units, 48 symbols, free after the burst. One second is 9600 units: one-slot
      // bursts without gaps start at 96, 480, 864 and so on, and the 24th, at 8928, is the last
      // with 8928 + 384 + 96 within the limit.
      if (start + 384 * slots.size() + 96 > end_units) break;
      Transmission run{static_cast<double>(4 * start + 16) / kChannelRate,
                       2 * std::numbers::pi * static_cast<double>(rng() >> 11) * 0x1.0p-53, {}};
      // Symbols are copied here because the slots themselves are still needed for the listing and
      // are moved out only later.
      for (const auto& s : slots) run.symbols.insert(run.symbols.end(), s.symbols.begin(), s.symbols.end());
      runs.push_back(std::move(run));
      units = start + 384 * slots.size();
      bursts.emplace_back(start, std::move(slots));
    }
    // The synth must exist before the slots are placed: phasor_time supplies both their listed
    // times and the test for the end of the recording.
    tx.synth = std::make_unique<ChannelSynth>(std::move(runs), plan.impairments, tx_pulse());
    std::uint64_t index = 0;
    bool whole = true;
    for (std::size_t r = 0; r < bursts.size(); ++r) {
      for (std::size_t k = 0; k < bursts[r].second.size(); ++k) {
        SentSlot s = std::move(bursts[r].second[k]);
        // Indices run on across bursts and equal the slot's place in tx.slots, which
        // write_messages relies on to look up positions.
        s.index = index++;
        tx.slots.push_back({std::move(s), bursts[r].first + 384 * k, tx.synth->phasor_time(r, 192 * k)});
        // Once a slot runs over the end, whole stays false, so whole_slots counts an unbroken run
        // from the first slot and can serve as an index limit.
        whole = whole && ends_within(tx.synth->phasor_time(r, 192 * (k + 1)), seconds);
        if (whole) tx.whole_slots = tx.slots.size();
      }
    }
    keep_sent_messages(tx, tx.whole_slots);
    return tx;
  }
  auto slots = build_downlink(items, slot_count, plan.slot_type_phase, rng);
  Transmission run{start_s, plan.start_phase, {}};
  run.symbols.reserve(slots.size() * 192);
  for (const auto& s : slots) run.symbols.insert(run.symbols.end(), s.symbols.begin(), s.symbols.end());
  runs.push_back(std::move(run));
  tx.synth = std::make_unique<ChannelSynth>(std::move(runs), plan.impairments, tx_pulse());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    PlacedSlot p{std::move(slots[k]), plan.start_units + 384 * k, tx.synth->phasor_time(0, 192 * k)};
    tx.slots.push_back(std::move(p));
    // The comparison with k lets the count grow only while no earlier slot has failed, so here too
    // it is a prefix length.
    if (tx.whole_slots == k && ends_within(tx.synth->phasor_time(0, 192 * (k + 1)), seconds)) tx.whole_slots = k + 1;
  }
  // A word's pair needs the slot after it.
  keep_sent_messages(tx, tx.whole_slots == 0 ? 0 : tx.whole_slots - 1);
  return tx;
}

// Sets up two separate generators from one seed: rng_ feeds add, fast_ feeds add_fast, so using
// one does not shift the other. The mixing step maps distinct inputs to distinct outputs, so at
// most one of the four words can be zero; an all-zero state would yield zeros for ever.
Noise::Noise(std::uint64_t seed) : rng_(seed) {
  std::uint64_t x = seed;
  for (std::uint64_t& w : fast_) {  // splitmix64, as xoshiro's authors seed it
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    w = z ^ (z >> 31);
  }
}

// One step of xoshiro256**. The result and t are taken from fast_[1] before the state changes, and
// the XORs below use each other's new values, so their order is part of the sequence.
std::uint64_t Noise::fast_draw() {
  const auto rotl = [](std::uint64_t v, int k) { return (v << k) | (v >> (64 - k)); };
  const std::uint64_t out = rotl(fast_[1] * 5, 7) * 9;
  const std::uint64_t t = fast_[1] << 17;
  fast_[2] ^= fast_[0];
  fast_[3] ^= fast_[1];
  fast_[1] ^= fast_[2];
  fast_[0] ^= fast_[3];
  fast_[2] ^= t;
  fast_[3] = rotl(fast_[3], 45);
  return out;
}

// The top 53 bits fit a double exactly, and the added half keeps the result above zero: a draw of
// 0 gives 2^-54, whose logarithm is finite.
double Noise::fast_uniform() { return (static_cast<double>(fast_draw() >> 11) + 0.5) * 0x1.0p-53; }

double Noise::uniform() { return (static_cast<double>(rng_() >> 11) + 0.5) * 0x1.0p-53; }

void Noise::add(std::span<Sample> out, double variance) {
  if (!(variance > 0.0)) return;
  const double sigma = std::sqrt(variance / 2.0);  // per component
  for (auto& s : out) {
    // Box-Muller: portable and reproducible, unlike the standard distributions.
    const double r = sigma * std::sqrt(-2.0 * std::log(uniform()));
    // The radius and the angle are drawn in separate statements, which fixes their order and with
    // it the reproducible sequence.
    const double a = 2.0 * std::numbers::pi * uniform();
    s += Sample(static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)));
  }
}

namespace {

// Marsaglia and Tsang's ziggurat for the standard normal with 128 layers: a 32-bit draw picks a layer and a
// point in it; 99 % of draws are accepted by one comparison.
struct Ziggurat {
  // The edge where the tail begins. For layer i, w turns a 32-bit draw into x, k is the magnitude
  // below which x is accepted at once, and f is the density at the layer's edge.
  static constexpr double r = 3.442619855899;
  std::uint32_t k[128];
  double w[128], f[128];
  Ziggurat() {
    constexpr double m = 2147483648.0, v = 9.91256303526217e-3;
    double d = r, t = r;
    const double q = v / std::exp(-0.5 * d * d);
    // The base layer shares its area v with the tail, so it is treated as a strip of width q,
    // wider than r. The quick test passes only the part below r; the rest goes to the tail.
    k[0] = static_cast<std::uint32_t>((d / q) * m);
    // The top layer has no part that lies wholly under the curve, so its draws take the exact
    // test.
    k[1] = 0;
    w[0] = q / m;
    w[127] = d / m;
    f[0] = 1.0;
    f[127] = std::exp(-0.5 * d * d);
    // Works inwards from r, finding each edge from the equal area v of the layers. Here t still
    // holds the next edge out, so k must be computed before t is replaced.
    for (int i = 126; i >= 1; --i) {
      d = std::sqrt(-2.0 * std::log(v / d + std::exp(-0.5 * d * d)));
      k[i + 1] = static_cast<std::uint32_t>((d / t) * m);
      t = d;
      f[i] = std::exp(-0.5 * d * d);
      w[i] = d / m;
    }
  }
};

const Ziggurat& ziggurat() {
  static const Ziggurat z;
  return z;
}

}  // namespace

// Finishes a draw that add_fast's quick test turned down, drawing again until a value is accepted.
// The low 7 bits pick the layer and the signed value gives the point: h = -300 means layer 84 and
// magnitude 300.
double Noise::normal_slow(std::int32_t h) {
  const Ziggurat& z = ziggurat();
  for (;;) {
    const std::uint32_t i = static_cast<std::uint32_t>(h) & 127u;
    // Negating as unsigned also works for the lowest int32 value, whose magnitude 2^31 has no
    // signed counterpart.
    const std::uint32_t mag = h < 0 ? 0u - static_cast<std::uint32_t>(h) : static_cast<std::uint32_t>(h);
    const double x = static_cast<double>(h) * z.w[i];
    if (mag < z.k[i]) return x;
    if (i == 0) {
      // The tail beyond r.
      double a, b;
      // Exponential draws are rejected until they follow the normal tail; the sign comes from h,
      // which cannot be 0 here because its magnitude reached k[0].
      do {
        a = -std::log(fast_uniform()) / Ziggurat::r;
        b = -std::log(fast_uniform());
      } while (b + b < a * a);
      return h > 0 ? Ziggurat::r + a : -Ziggurat::r - a;
    }
    // Picks a random height between the layer's two edge densities and accepts x if that lies
    // under the curve. Layer 0 has returned above, so i - 1 stays in range.
    if (z.f[i] + fast_uniform() * (z.f[i - 1] - z.f[i]) < std::exp(-0.5 * x * x)) return x;
    h = static_cast<std::int32_t>(static_cast<std::uint32_t>(fast_draw()));
  }
}

void Noise::add_fast(std::span<Sample> out, double variance) {
  if (!(variance > 0.0)) return;
  const Ziggurat& z = ziggurat();
  const double sigma = std::sqrt(variance / 2.0);
  // One 64-bit draw gives the I and Q values' 32-bit draws; nearly all are accepted by the first comparison.
  const auto value = [&](std::int32_t h) {
    const std::uint32_t i = static_cast<std::uint32_t>(h) & 127u;
    const std::uint32_t mag = h < 0 ? 0u - static_cast<std::uint32_t>(h) : static_cast<std::uint32_t>(h);
    return mag < z.k[i] ? static_cast<double>(h) * z.w[i] : normal_slow(h);
  };
  for (auto& s : out) {
    const std::uint64_t d = fast_draw();
    const double re = value(static_cast<std::int32_t>(static_cast<std::uint32_t>(d)));
    const double im = value(static_cast<std::int32_t>(static_cast<std::uint32_t>(d >> 32)));
    s += Sample(static_cast<float>(sigma * re), static_cast<float>(sigma * im));
  }
}

// Variance for a signal of power 1: samples per symbol divided by the linear Es/N0. At 38400 S/s
// there are 8 samples per symbol, so 20 dB gives 8 / 100 = 0.08.
double noise_variance(double rate, double snr_db) { return (rate / kSymbolRate) / std::pow(10.0, snr_db / 10.0); }

std::vector<Sample> render_baseband(const Plan& plan, const ChannelTx& channel, double seconds) {
  const auto n = static_cast<std::size_t>(std::llround(seconds * kChannelRate));
  std::vector<Sample> out(n);
  channel.synth->add_to(kChannelRate, 0, 0.0, out);
  std::optional<double> snr = channel.plan->snr_db;
  if (!snr && plan.snr_db) snr = *plan.snr_db + channel.plan->impairments.level_db;
  if (snr) {
    Noise noise(plan.seed ^ 0xB5AD4ECEDA1CE2A9ull);
    noise.add(out, noise_variance(kChannelRate, *snr));
  }
  return out;
}

// Works in chunks so that memory does not grow with the length. One second at 2048000 S/s makes 31
// chunks of 65536 samples and a last one of 16384. The sink must use or copy its span before
// returning, since the buffer is reused.
std::uint64_t render_wideband(const Plan& plan, std::span<const ChannelTx> channels, double seconds,
                              const std::function<void(std::span<const Sample>)>& sink) {
  const double rate = plan.sample_rate;
  const auto total = static_cast<std::uint64_t>(std::llround(seconds * rate));
  // Made once, outside the loop, so that the noise runs on from chunk to chunk instead of
  // repeating.
  Noise noise(plan.seed ^ 0x6A09E667F3BCC908ull);
  const double variance = plan.snr_db ? noise_variance(rate, *plan.snr_db) : 0.0;
  std::vector<Sample> chunk;
  constexpr std::uint64_t kChunk = 1 << 16;
  for (std::uint64_t first = 0; first < total; first += kChunk) {
    chunk.resize(static_cast<std::size_t>(std::min(kChunk, total - first)));
    // The synths and the noise add to what is there, so the reused buffer has to be zeroed first.
    std::fill(chunk.begin(), chunk.end(), Sample{});
    // The absolute index of the chunk's first sample tells the synth where in the recording to
    // continue.
    for (const ChannelTx& ch : channels) ch.synth->add_to_fast(rate, first, ch.plan->offset_hz, chunk);
    noise.add_fast(chunk, variance);
    sink(chunk);
  }
  return total;
}

// Sets the expected RMS of noise and channels together to 0.35 of full scale, which leaves
// headroom for peaks. One channel at 0 dB without noise gives 0.35; with noise of 20 dB at 2048000
// S/s the power is about 5.27 and the scale about 0.15. With no power at all it is 1.
double cu8_scale(const Plan& plan, std::span<const ChannelTx> channels) {
  double power = plan.snr_db ? noise_variance(plan.sample_rate, *plan.snr_db) : 0.0;
  for (const ChannelTx& ch : channels) power += channel_power(*ch.plan);
  return power > 0.0 ? 0.35 / std::sqrt(power) : 1.0;
}

void quantize_cu8(std::span<const Sample> in, double scale, std::vector<std::uint8_t>& out) {
  out.resize(in.size() * 2);
  // floor(127.5 + x + 0.5) clamped to 0..255: truncation equals the floor once the value is not negative.
  const auto q = [scale](float v) {
    // Zero maps to 128, a scaled +1 to 255.5 and so to 255, and -1 to 0.5 and so to 0. Both limits
    // must be applied before the cast, as converting an out-of-range double to int is undefined.
    double b = 128.0 + 127.5 * scale * static_cast<double>(v);
    b = b >= 0.0 ? b : 0.0;  // NaN too
    b = b <= 255.0 ? b : 255.0;
    return static_cast<std::uint8_t>(static_cast<int>(b));
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[2 * i] = q(in[i].real());
    out[2 * i + 1] = q(in[i].imag());
  }
}

std::string sidecar_json(const Plan& plan, std::uint64_t samples) {
  std::string out;
  json::Writer w(out, json::Writer::Style::indented);
  w.begin_object();
  w.key("center_hz");
  w.f64(std::floor(plan.center_hz));
  w.key("sample_rate");
  w.f64(plan.sample_rate);
  w.key("samples");
  w.u64(samples);
  w.key("started_utc");
  w.string(plan.started_utc);
  w.key("preroll_samples");
  w.u64(0);
  w.end_object();
  return out;
}

namespace {

// Per message: its kind and fields as the plan gives them, the records a receiver makes of it, and the slots
// (index and position) that carry it. Messages cut off by the end of the recording are left out; "index" and
// "repeat_of" count them all.
void write_messages(json::Writer& w, const ChannelTx& ch) {
  w.key("messages");
  w.begin_array();
  for (std::size_t i = 0; i < ch.messages.size(); ++i) {
    const SentMessage& m = ch.messages[i];
    // Skipping leaves gaps in "index", so a reader must match "repeat_of" against "index" and not
    // against the place in the array.
    if (!m.sent) continue;
    w.begin_object();
    w.key("index");
    w.u64(i);
    w.key("kind");
    w.string(m.kind);
    w.key("fields");
    w.value(json::Value(m.fields));
    w.key("records");
    w.begin_array();
    for (const auto& r : m.records) w.string(r);
    w.end_array();
    w.key("slots");
    w.begin_array();
    for (auto s : m.slots) w.u64(s);
    w.end_array();
    w.key("positions");
    w.begin_array();
    // Uses the slot index directly as a subscript. This holds because build_channel numbers slots
    // in order and a sent message has only indices below the whole-slot limit.
    for (auto s : m.slots) w.u64(ch.slots[s].position);
    w.end_array();
    w.key("repeats");
    w.u64(m.repeats);
    if (m.repeat_of) {
      // An original cut off the recording leaves this one the first a receiver sees.
      if (ch.messages[*m.repeat_of].sent) {
        w.key("repeat_of");
        w.u64(*m.repeat_of);
        w.key("since_s");
        w.f64(m.since_s);
      }
    }
    w.end_object();
  }
  w.end_array();
}

}  // namespace

std::string listing_json(const Plan& plan, std::span<const ChannelTx> channels, double seconds,
                         const std::string& output, const std::string& format) {
  std::string out;
  json::Writer w(out, json::Writer::Style::indented);
  w.begin_object();
  w.key("output");
  w.string(output);
  w.key("format");
  w.string(format);
  w.key("seed");
  w.u64(plan.seed);
  w.key("started_utc");
  w.string(plan.started_utc);
  w.key("seconds");
  w.f64(seconds);
  w.key("sample_rate");
  // A "cu8" output is at the plan's wideband rate; any other format is reported at the channel
  // rate.
  w.f64(format == "cu8" ? plan.sample_rate : kChannelRate);
  w.key("center_hz");
  w.f64(plan.center_hz);
  w.key("snr_db");
  if (plan.snr_db) {
    w.f64(*plan.snr_db);
  } else {
    w.null();
  }
  w.key("channels");
  w.begin_array();
  for (const ChannelTx& ch : channels) {
    const ChannelPlan& p = *ch.plan;
    w.begin_object();
    w.key("id");
    w.string(p.id);
    w.key("direction");
    w.string(p.uplink ? "up" : "down");
    w.key("offset_hz");
    w.f64(p.offset_hz);
    w.key("freq_hz");
    w.f64(plan.center_hz + p.offset_hz);
    w.key("level_db");
    w.f64(p.impairments.level_db);
    // Only channels fed by traffic have "link" and "messages"; for plain slot lists both keys are
    // absent.
    if (p.read_traffic) {
      w.key("link");
      w.string(p.link == LinkKind::common ? "common" : p.uplink ? "up" : "down");
      write_messages(w, ch);
    }
    w.key("slots");
    w.begin_array();
    // Slots cut off by the end were rendered in part but are not listed.
    for (std::size_t k = 0; k < ch.whole_slots; ++k) {
      const PlacedSlot& ps = ch.slots[k];
      const SentSlot& s = ps.slot;
      w.begin_object();
      w.key("index");
      w.u64(s.index);
      w.key("kind");
      w.string(to_string(s.kind));
      w.key("position");
      w.u64(ps.position);
      w.key("time_s");
      w.f64(ps.time_s);
      w.key("slot_type");
      if (s.slot_type) {
        w.u64(*s.slot_type);
      } else {
        w.null();
      }
      if (s.kind == SlotKind::reference) {
        w.key("reference");
        w.u64(static_cast<std::uint64_t>(s.reference));
      }
      if (s.kind == SlotKind::uplink) {
        w.key("burst");
        w.u64(s.burst);
      }
      if (s.first_of_burst) {
        w.key("outer");
        w.begin_object();
        w.key("payload");
        w.string(to_hex(s.outer_payload));
        w.key("identifier");
        w.u64(s.identifier);
        w.end_object();
      }
      // A unit runs on into the next slot.
      if (s.unit && k + 1 < ch.whole_slots) {
        const bool link = s.unit->kind == UnitKind::link;
        w.key(to_string(s.unit->kind));
        w.begin_object();
        w.key(link ? "payload" : "bits");
        w.string(link ? to_hex(s.unit->payload) : bit_string(s.unit->payload));
        w.end_object();
      }
      w.key("bits");
      w.string(bit_string(s.bits));
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  out += '\n';
  return out;
}

}  // namespace orvek::txgen
