#include "render.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvek::txgen {
namespace {

constexpr double kSlotSeconds = 192.0 / kSymbolRate;

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Floats as the recorder writes them: whole values keep a ".0".
std::string json_float(double v) {
  if (!std::isfinite(v)) return "null";
  if (v == std::floor(v) && std::abs(v) < 1e15) return fmt::format("{:.1f}", v);
  return fmt::format("{}", v);
}

std::string bit_string(std::span<const std::uint8_t> bits) {
  std::string s(bits.size(), '0');
  for (std::size_t i = 0; i < bits.size(); ++i) s[i] = static_cast<char>('0' + (bits[i] & 1u));
  return s;
}

double channel_power(const ChannelPlan& ch) { return std::pow(10.0, ch.impairments.level_db / 10.0); }

}  // namespace

const PulseTable& tx_pulse() {
  static const PulseTable pulse(8, kRolloff);
  return pulse;
}

ChannelTx build_channel(const ChannelPlan& plan, double seconds, std::uint64_t seed) {
  ChannelTx tx;
  tx.plan = &plan;
  std::mt19937_64 rng(seed);
  const auto slot_count = static_cast<std::size_t>(std::ceil(seconds / kSlotSeconds));
  std::vector<Transmission> runs;
  // Phasor 0 sits at sample 4 * position + 16 of the channel stream.
  const double start_s = static_cast<double>(4 * plan.start_units + 16) / kChannelRate;
  auto slots = build_downlink(plan.slots, slot_count, plan.slot_type_phase, rng);
  Transmission run{start_s, plan.start_phase, {}};
  run.symbols.reserve(slots.size() * 192);
  for (const auto& s : slots) run.symbols.insert(run.symbols.end(), s.symbols.begin(), s.symbols.end());
  runs.push_back(std::move(run));
  tx.synth = std::make_unique<ChannelSynth>(std::move(runs), plan.impairments, tx_pulse());
  for (std::size_t k = 0; k < slots.size(); ++k) {
    PlacedSlot p{std::move(slots[k]), plan.start_units + 384 * k, tx.synth->phasor_time(0, 192 * k)};
    tx.slots.push_back(std::move(p));
  }
  return tx;
}

double Noise::uniform() { return (static_cast<double>(rng_() >> 11) + 0.5) * 0x1.0p-53; }

void Noise::add(std::span<Sample> out, double variance) {
  if (!(variance > 0.0)) return;
  const double sigma = std::sqrt(variance / 2.0);  // per component
  for (auto& s : out) {
    // Box-Muller: portable and reproducible, unlike the standard distributions.
    const double r = sigma * std::sqrt(-2.0 * std::log(uniform()));
    const double a = 2.0 * std::numbers::pi * uniform();
    s += Sample(static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)));
  }
}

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

std::uint64_t render_wideband(const Plan& plan, std::span<const ChannelTx> channels, double seconds,
                              const std::function<void(std::span<const Sample>)>& sink) {
  const double rate = plan.sample_rate;
  const auto total = static_cast<std::uint64_t>(std::llround(seconds * rate));
  Noise noise(plan.seed ^ 0x6A09E667F3BCC908ull);
  const double variance = plan.snr_db ? noise_variance(rate, *plan.snr_db) : 0.0;
  std::vector<Sample> chunk;
  constexpr std::uint64_t kChunk = 1 << 16;
  for (std::uint64_t first = 0; first < total; first += kChunk) {
    chunk.assign(static_cast<std::size_t>(std::min(kChunk, total - first)), Sample{});
    for (const ChannelTx& ch : channels) ch.synth->add_to(rate, first, ch.plan->offset_hz, chunk);
    noise.add(chunk, variance);
    sink(chunk);
  }
  return total;
}

double cu8_scale(const Plan& plan, std::span<const ChannelTx> channels) {
  double power = plan.snr_db ? noise_variance(plan.sample_rate, *plan.snr_db) : 0.0;
  for (const ChannelTx& ch : channels) power += channel_power(*ch.plan);
  return power > 0.0 ? 0.35 / std::sqrt(power) : 1.0;
}

void quantize_cu8(std::span<const Sample> in, double scale, std::vector<std::uint8_t>& out) {
  out.resize(in.size() * 2);
  const auto q = [scale](float v) {
    const double b = std::floor(127.5 + 127.5 * scale * static_cast<double>(v) + 0.5);
    return static_cast<std::uint8_t>(std::clamp(b, 0.0, 255.0));
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[2 * i] = q(in[i].real());
    out[2 * i + 1] = q(in[i].imag());
  }
}

std::string sidecar_json(const Plan& plan, std::uint64_t samples) {
  return fmt::format(
      "{{\n  \"center_hz\": {},\n  \"sample_rate\": {},\n  \"samples\": {},\n  \"started_utc\": {},\n"
      "  \"preroll_samples\": 0\n}}",
      json_float(std::floor(plan.center_hz)), json_float(plan.sample_rate), samples, json_string(plan.started_utc));
}

std::string listing_json(const Plan& plan, std::span<const ChannelTx> channels, double seconds,
                         const std::string& output, const std::string& format) {
  std::string out = "{\n";
  out += fmt::format("  \"output\": {},\n  \"format\": {},\n  \"seed\": {},\n  \"seconds\": {},\n", json_string(output),
                     json_string(format), plan.seed, json_float(seconds));
  out += fmt::format("  \"sample_rate\": {},\n  \"center_hz\": {},\n  \"snr_db\": {},\n  \"channels\": [",
                     json_float(format == "cu8" ? plan.sample_rate : kChannelRate), json_float(plan.center_hz),
                     plan.snr_db ? json_float(*plan.snr_db) : "null");
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const ChannelTx& ch = channels[c];
    const ChannelPlan& p = *ch.plan;
    out += c ? ",\n" : "\n";
    out += fmt::format(
        "    {{\n      \"id\": {},\n      \"direction\": {},\n      \"offset_hz\": {},\n      \"freq_hz\": {},\n"
        "      \"level_db\": {},\n      \"slots\": [",
        json_string(p.id), p.uplink ? "\"up\"" : "\"down\"", json_float(p.offset_hz),
        json_float(plan.center_hz + p.offset_hz), json_float(p.impairments.level_db));
    for (std::size_t k = 0; k < ch.slots.size(); ++k) {
      const PlacedSlot& ps = ch.slots[k];
      const SentSlot& s = ps.slot;
      out += k ? ",\n" : "\n";
      out += fmt::format("        {{\"index\": {}, \"kind\": \"{}\", \"position\": {}, \"time_s\": {}, \"slot_type\": {}",
                         s.index, to_string(s.kind), ps.position, fmt::format("{:.9f}", ps.time_s),
                         s.slot_type ? fmt::format("{}", *s.slot_type) : "null");
      if (s.kind == SlotKind::reference) out += fmt::format(", \"reference\": {}", s.reference);
      if (s.kind == SlotKind::uplink) out += fmt::format(", \"burst\": {}", s.burst);
      if (s.unit) {
        const bool link = s.unit->kind == UnitKind::link;
        out += fmt::format(", \"{}\": {{\"{}\": \"{}\"}}", to_string(s.unit->kind), link ? "payload" : "bits",
                           link ? to_hex(s.unit->payload) : bit_string(s.unit->payload));
      }
      out += fmt::format(", \"bits\": \"{}\"}}", bit_string(s.bits));
    }
    out += "\n      ]\n    }";
  }
  out += "\n  ]\n}\n";
  return out;
}

}  // namespace orvek::txgen
