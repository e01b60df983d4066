/*
 * Builds the ladder of settings the automatic gain may step through, and names, finds, compares
 * and serialises gain settings. `build_ladder` picks a branch by the source's capability report,
 * checks that the configured setting is of the same kind, and otherwise returns an unavailable
 * ladder with a reason. The functions per device list lower settings from the highest down;
 * `assemble` limits and reverses that list and puts the configured gain on top. A rung's index
 * therefore counts up from the lowest setting, and `find_rung` returns positions in that order.
 */
#include "engine/gain_ladder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/json/write.h"
#include "config/write.h"
#include "engine/json_text.h"

namespace orvek::engine {

namespace {

using G = config::GainConfig;

GainLadder unavailable(UnavailableReason r) { return GainLadder{GainLadder::Unavailable{r}}; }

// Rungs below the ceiling, highest first, with their dB.
struct Lower {
  config::GainConfig gain;
  // Empty for Airspy and SpyServer, whose steps carry no dB value here.
  std::optional<float> db;
};

// Key of the IEEE total order: -0 sorts below +0.
std::int32_t total_order_key(float f) {
  // Negative floats have larger bit patterns the further they lie below zero, so flipping their
  // low 31 bits puts them in rising order. For -0 the pattern 0x80000000 becomes 0xffffffff, which
  // is -1 and so just below the key 0 of +0.
  const auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7fffffff) : bits;
}

std::vector<Lower> rtl_rungs(const G::RtlSdr& configured, float x, const std::vector<float>& steps) {
  // The margin keeps a step that equals the configured gain apart from rounding from becoming a
  // second rung beside the ceiling. With 20.7 dB configured, 19.7 is listed and 20.7 is not. A NaN
  // step fails the comparison and drops out.
  const float below = x - 0.05f;
  std::vector<float> listed;
  for (float u : steps)
    if (u < below) listed.push_back(u);
  std::sort(listed.begin(), listed.end(),
            [](float a, float b) { return total_order_key(a) > total_order_key(b); });
  std::vector<Lower> out;
  for (float u : listed) {
    // Copied from the configured setting, so a rung differs from it in the tuner gain alone.
    G::RtlSdr r = configured;
    r.gain.mode = config::RtlGain::ManualDb{u};
    out.push_back({G{r}, u});
  }
  return out;
}

// Lowers the VGA by 2 down to 0, then takes 8 off the LNA and starts the VGA again at no more than
// 6. That start makes up for less than the 8 dB just removed, so a full LNA step still lowers the
// sum. LNA 8 / VGA 4 gives 8/2, 8/0, 0/4, 0/2 and 0/0.
std::vector<Lower> hackrf_rungs(const G::HackRf& configured) {
  std::vector<Lower> out;
  G::HackRf h = configured;
  for (;;) {
    if (h.vga_db > 0) {
      // The test keeps the unsigned value from wrapping below zero: 3 goes to 1 and then to 0.
      h.vga_db = static_cast<std::uint8_t>(h.vga_db > 2 ? h.vga_db - 2 : 0);
    } else if (h.lna_db > 0) {
      h.lna_db = static_cast<std::uint8_t>(h.lna_db > 8 ? h.lna_db - 8 : 0);
      h.vga_db = std::min<std::uint8_t>(configured.vga_db, 6);
    } else {
      break;
    }
    out.push_back({G{h}, static_cast<float>(h.lna_db + h.vga_db)});
  }
  return out;
}

// Takes the VGA to 0 first, then the mixer, then the LNA, one step per rung. A stage under its own
// AGC is left alone. With VGA 2, mixer 1 and LNA 1, all manual, this gives four rungs.
std::vector<Lower> airspy_rungs(const G::Airspy& configured) {
  std::vector<Lower> out;
  G::Airspy a = configured;
  while (a.gain.vga > 0) {
    --a.gain.vga;
    out.push_back({G{a}, std::nullopt});
  }
  if (!a.gain.mixer_agc) {
    while (a.gain.mixer > 0) {
      --a.gain.mixer;
      out.push_back({G{a}, std::nullopt});
    }
  }
  if (!a.gain.lna_agc) {
    while (a.gain.lna > 0) {
      --a.gain.lna;
      out.push_back({G{a}, std::nullopt});
    }
  }
  return out;
}

// A non-finite element is skipped, since it would otherwise make the whole sum NaN or infinite.
float finite_sum(const std::map<std::string, double>& elements) {
  double sum = 0.0;
  for (const auto& [name, v] : elements)
    if (std::isfinite(v)) sum += v;
  return static_cast<float>(sum);
}

// The setting must name the element, and its value, minimum and step must be finite. A step of 0
// passes, because `soapy_rungs` then uses its 3 dB steps.
bool lowerable(const sdr::SoapyGainElement& e, const std::map<std::string, double>& elements) {
  const auto it = elements.find(e.name);
  return it != elements.end() && std::isfinite(it->second) && std::isfinite(e.min_db) && std::isfinite(e.step_db);
}

// Each element, the last declared first, down to its minimum before the next is touched: on its grid where the
// device gives a step, else in 3 dB steps.
std::vector<Lower> soapy_rungs(const G::Soapy& configured, const std::vector<sdr::SoapyGainElement>& elements) {
  std::vector<Lower> out;
  std::map<std::string, double> work = configured.elements;
  for (auto e = elements.rbegin(); e != elements.rend() && out.size() < kMaxRungsBelowCeiling; ++e) {
    if (!lowerable(*e, work)) continue;
    // A reference into `work`, so lowering it changes the map each rung copies, and elements
    // already lowered stay at their minimum. `lowerable` has made sure the key exists, so the
    // lookup adds nothing.
    double& v = work[e->name];
    while (v > e->min_db + 1e-9 && out.size() < kMaxRungsBelowCeiling) {
      double candidate;
      if (e->step_db >= 0.1) {
        // Counts the grid steps from the minimum up to the value, rounded up, so one less is the
        // next grid point below even for a value off the grid. With minimum 0 and step 5, 12 gives
        // 3 and goes to 10, then 10 gives 2 and goes to 5. The small subtraction absorbs division
        // error.
        const double k = std::ceil((v - e->min_db) / e->step_db - 1e-9);
        candidate = std::max(k - 1.0, 0.0) * e->step_db + e->min_db;
      } else {
        candidate = v - 3.0;
      }
      // Six decimals remove binary noise such as 0.30000000000000004, which would disturb exact
      // comparisons of settings.
      candidate = std::round(candidate * 1'000'000.0) / 1'000'000.0;
      if (candidate <= e->min_db) candidate = e->min_db;
      // Ends the loop when rounding or the minimum leaves nothing lower to go to; without it the
      // value could stand still forever.
      if (!(candidate < v)) break;
      v = candidate;
      G::Soapy rung = configured;
      rung.elements = work;
      out.push_back({G{rung}, finite_sum(work)});
    }
  }
  return out;
}

GainLadder assemble(std::vector<Lower> lower, const config::GainConfig& configured, std::optional<float> ceiling_db) {
  // Done before the reversal, while the highest rungs are in front, so the cut drops the lowest
  // ones and keeps those next to the ceiling.
  if (lower.size() > kMaxRungsBelowCeiling) lower.resize(kMaxRungsBelowCeiling);
  std::reverse(lower.begin(), lower.end());
  GainLadder::Available a;
  a.rungs.reserve(lower.size() + 1);
  for (Lower& l : lower) {
    // Made before the gain is moved into the rung on the next line.
    std::string label = describe_gain(l.gain);
    a.rungs.push_back(GainRung{std::move(label), l.db, std::move(l.gain)});
  }
  // Added after the limit was applied, so an available ladder has at least this one rung.
  a.rungs.push_back(GainRung{describe_gain(configured), ceiling_db, configured});
  return GainLadder{std::move(a)};
}

// A SoapySDR element value: one decimal, rounded half away from zero, a zero always positive, no ".0".
std::string soapy_value(double v) {
  double r = std::round(v * 10.0) / 10.0;
  // A value such as -0.04 rounds to -0.0, which compares equal to 0.0; the assignment is what
  // drops the sign.
  if (r == 0.0) r = 0.0;
  std::string s = fmt::format("{:.1f}", r);
  if (s.size() >= 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

}  // namespace

bool same_rung(const GainRung& a, const GainRung& b) {
  return a.label == b.label && a.db.has_value() == b.db.has_value() && (!a.db || *a.db == *b.db) && a.gain == b.gain;
}

// An unavailable ladder gives a shared empty list, so callers can loop over the result without
// asking `available` first.
const std::vector<GainRung>& GainLadder::rungs() const {
  static const std::vector<GainRung> none;
  const auto* a = std::get_if<Available>(&kind);
  return a ? a->rungs : none;
}

bool same_ladder(const GainLadder& a, const GainLadder& b) {
  if (a.available() != b.available()) return false;
  // A different reason counts as a different ladder, so the capability check in the gain control
  // goes on to publish the status.
  if (!a.available())
    return std::get<GainLadder::Unavailable>(a.kind).reason == std::get<GainLadder::Unavailable>(b.kind).reason;
  const auto& ra = a.rungs();
  const auto& rb = b.rungs();
  if (ra.size() != rb.size()) return false;
  for (std::size_t i = 0; i < ra.size(); ++i)
    if (!same_rung(ra[i], rb[i])) return false;
  return true;
}

GainLadder build_ladder(const config::GainConfig& configured, const GainCaps& caps) {
  using C = sdr::GainSteps;
  if (std::holds_alternative<C::NoControl>(caps.kind)) return unavailable(UnavailableReason::NoGain);
  if (std::holds_alternative<C::TunerAuto>(caps.kind)) return unavailable(UnavailableReason::TunerAgc);
  if (std::holds_alternative<C::ServerNoControl>(caps.kind)) return unavailable(UnavailableReason::ServerForbids);

  if (const auto* steps = std::get_if<C::TunerSteps>(&caps.kind)) {
    const auto* rtl = std::get_if<G::RtlSdr>(&configured.kind);
    if (rtl == nullptr) return unavailable(UnavailableReason::NoGain);
    const auto* manual = std::get_if<config::RtlGain::ManualDb>(&rtl->gain.mode);
    // With the tuner in automatic mode there is no configured dB value to step down from.
    if (manual == nullptr) return unavailable(UnavailableReason::TunerAgc);
    return assemble(rtl_rungs(*rtl, manual->db, steps->steps_db), configured, manual->db);
  }
  if (std::holds_alternative<C::HackRf>(caps.kind)) {
    const auto* h = std::get_if<G::HackRf>(&configured.kind);
    if (h == nullptr) return unavailable(UnavailableReason::NoGain);
    return assemble(hackrf_rungs(*h), configured, static_cast<float>(h->lna_db + h->vga_db));
  }
  if (std::holds_alternative<C::Airspy>(caps.kind)) {
    const auto* a = std::get_if<G::Airspy>(&configured.kind);
    if (a == nullptr) return unavailable(UnavailableReason::NoGain);
    return assemble(airspy_rungs(*a), configured, std::nullopt);
  }
  if (const auto* soapy = std::get_if<C::Soapy>(&caps.kind)) {
    const auto* s = std::get_if<G::Soapy>(&configured.kind);
    if (s == nullptr) return unavailable(UnavailableReason::NoGain);
    // AGC in either the setting or the device's report rules the ladder out.
    if (s->agc || soapy->agc) return unavailable(UnavailableReason::TunerAgc);
    const bool any = std::any_of(soapy->elements.begin(), soapy->elements.end(),
                                 [&](const sdr::SoapyGainElement& e) { return lowerable(e, s->elements); });
    if (soapy->elements.empty() || s->elements.empty() || !any) return unavailable(UnavailableReason::NoGain);
    return assemble(soapy_rungs(*s, soapy->elements), configured, finite_sum(s->elements));
  }
  // The remaining kind; std::get throws for a kind that has no branch above.
  const auto& spy = std::get<C::SpyServer>(caps.kind);
  const auto* g = std::get_if<G::SpyServer>(&configured.kind);
  if (g == nullptr) return unavailable(UnavailableReason::NoGain);
  if (!spy.can_control) return unavailable(UnavailableReason::ServerForbids);
  std::vector<Lower> lower;
  // The lower rungs start under the server's limit, while the top rung keeps the configured index.
  // With 12 configured and a limit of 5, they run from 4 down to 0, as far as the rung limit
  // allows.
  const std::uint32_t g0 = std::min(g->gain, spy.max_index);
  for (std::uint32_t v = g0; v > 0 && lower.size() < kMaxRungsBelowCeiling; --v)
    lower.push_back({G{G::SpyServer{v - 1}}, std::nullopt});
  return assemble(std::move(lower), configured, std::nullopt);
}

std::string describe_gain(const config::GainConfig& gain) {
  if (const auto* r = std::get_if<G::RtlSdr>(&gain.kind)) {
    if (const auto* m = std::get_if<config::RtlGain::ManualDb>(&r->gain.mode)) return fmt::format("{:.1f} dB", m->db);
    return "AGC";
  }
  if (const auto* h = std::get_if<G::HackRf>(&gain.kind)) return fmt::format("LNA {} / VGA {}", h->lna_db, h->vga_db);
  if (const auto* a = std::get_if<G::Airspy>(&gain.kind)) {
    const auto& g = a->gain;
    const std::string lna = g.lna_agc ? std::string("LNA AGC") : fmt::format("LNA {}", g.lna);
    const std::string mix = g.mixer_agc ? std::string("MIX AGC") : fmt::format("MIX {}", g.mixer);
    return fmt::format("{} / {} / VGA {}", lna, mix, g.vga);
  }
  if (const auto* s = std::get_if<G::Soapy>(&gain.kind)) {
    if (s->agc) return "AGC";
    std::string out;
    // The map is ordered by name, so equal settings give the same text.
    for (const auto& [name, v] : s->elements) {
      if (!out.empty()) out += " / ";
      out += name;
      out += ' ';
      out += soapy_value(v);
    }
    return out;
  }
  if (const auto* p = std::get_if<G::SpyServer>(&gain.kind)) return fmt::format("段 {}", p->gain);
  return std::string(kNoGainLabel);
}

// Matches on exact equality of the setting, not on label or dB. Without a match the caller gets a
// rung it can show, with neither index nor dB.
FoundRung find_rung(const GainLadder& ladder, const config::GainConfig& gain) {
  const auto& rungs = ladder.rungs();
  for (std::size_t i = 0; i < rungs.size(); ++i)
    if (rungs[i].gain == gain) return FoundRung{i, rungs[i]};
  return FoundRung{std::nullopt, GainRung{describe_gain(gain), std::nullopt, gain}};
}

// JSON has no NaN or infinity, so such a setting yields nothing instead of altered text; a Soapy
// element name that is not valid UTF-8 is turned down too. The checks come before anything is
// written.
std::optional<std::string> gain_to_json(const config::GainConfig& gain) {
  if (const auto* r = std::get_if<G::RtlSdr>(&gain.kind)) {
    const auto* m = std::get_if<config::RtlGain::ManualDb>(&r->gain.mode);
    if (m != nullptr && !std::isfinite(m->db)) return std::nullopt;
  }
  if (const auto* s = std::get_if<G::Soapy>(&gain.kind)) {
    for (const auto& [name, v] : s->elements)
      if (!std::isfinite(v) || !text_is_valid_utf8(name)) return std::nullopt;
  }
  std::string out;
  json::Writer w(out);
  config::write_json(w, gain);
  return out;
}

}  // namespace orvek::engine
