// How far a downlink data channel's carrier may be off before link blocks are lost, with the equaliser's rescue
// and with the plain chain the receiver falls back to when it sheds load: generated link blocks at 14 dB Es/N0
// (or ARG 1) through the receiver's per-channel decode loop at each offset, the share of sent blocks that did not
// verify, and for each of the two the smallest offset (either sign) at which that share reaches 1 %.
//
// Usage: cfo_tolerance [SNR_DB] [SECONDS]   (defaults 14 and 30)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/dsp/handover.h"
#include "engine/channel_loop.h"
#include "txgen/plan.h"
#include "txgen/render.h"

namespace {

using namespace orvek;

constexpr std::size_t kPassSamples = 76800;  // 2 s, a receiver's decode period

std::string plan_text(double snr_db, double cfo_hz) {
  return fmt::format("sample_rate = 2048000\ncenter_hz = 158000000\nseed = 31\n[[channel]]\nid = \"d\"\n"
                     "freq_hz = 158125000\ndirection = \"down\"\nsnr_db = {}\ncfo_hz = {}\n"
                     "slots = [{{ kind = \"link\" }}]\n",
                     snr_db, cfo_hz);
}

// Percent of the sent link blocks that did not verify.
double loss(double snr_db, double cfo_hz, double seconds, bool rescue) {
  auto plan = txgen::parse_plan(plan_text(snr_db, cfo_hz));
  if (!plan) {
    std::fprintf(stderr, "plan: %s\n", plan.error().c_str());
    std::exit(1);
  }
  const auto tx = txgen::build_channel(plan->channels[0], seconds, plan->seed * 1000003u);
  const auto x = txgen::render_baseband(*plan, tx, seconds);
  // A block starts in the tail of its slot and ends in the head of the next, which must lie whole in the
  // recording.
  std::multiset<std::string> sent;
  const std::uint64_t end_units = x.size() / 4;
  for (std::size_t i = 0; i + 1 < tx.slots.size(); ++i) {
    const auto& s = tx.slots[i];
    if (s.slot.unit && s.slot.unit->kind == txgen::UnitKind::link &&
        tx.slots[i + 1].position + tavel::kSlotUnits <= end_units)
      sent.insert(std::string(s.slot.unit->payload.begin(), s.slot.unit->payload.end()));
  }
  config::Channel ch;
  ch.id = "d";
  ch.direction = config::Direction::Down;
  ch.kind = config::ChannelKind::Data;
  engine::ChannelState state = engine::make_channel_state("sweep", ch, nullptr, 1);
  state.rescue_allowed = rescue;
  engine::TavelDecoder decoder;
  std::size_t verified = 0;
  engine::LoopHooks hooks;
  hooks.reported = [&](const engine::ReportedBurst& r) {
    if (!r.link) return;
    const std::string got(r.link->bytes.begin(), r.link->bytes.begin() + tavel::kLinkDataBytes);
    if (auto it = sent.find(got); it != sent.end()) {
      sent.erase(it);
      ++verified;
    }
  };
  const ZonedTime now = ZonedTime::at(1'765'839'600, 0, TimeZone::utc());
  const std::span<const tavel::Sample> all(x);
  const std::size_t total = sent.size() + verified;
  for (std::size_t at = 0; at < all.size(); at += kPassSamples) {
    const auto piece = all.subspan(at, std::min(kPassSamples, all.size() - at));
    engine::append_channel_samples(state, piece);
    const bool last = at + kPassSamples >= all.size();
    engine::decode_channel_loop(state, now, last, decoder, hooks);
    dsp::trim_channel_output(state.output);
  }
  return total == 0 ? 100.0 : 100.0 * static_cast<double>(total - verified) / static_cast<double>(total);
}

}  // namespace

int main(int argc, char** argv) {
  const double snr = argc > 1 ? std::atof(argv[1]) : 14.0;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 30.0;
  std::vector<double> offsets;
  for (double f = 0; f <= 3000; f += 125) offsets.push_back(f);
  std::printf("link blocks lost at %.1f dB Es/N0, %.0f s per point (percent)\n", snr, seconds);
  std::printf("%8s %10s %10s %10s %10s\n", "offset", "plain +", "plain -", "rescue +", "rescue -");
  double plain_limit = NAN, rescue_limit = NAN;
  for (double f : offsets) {
    const double p_pos = loss(snr, f, seconds, false), p_neg = loss(snr, -f, seconds, false);
    const double r_pos = loss(snr, f, seconds, true), r_neg = loss(snr, -f, seconds, true);
    std::printf("%6.0f Hz %9.2f%% %9.2f%% %9.2f%% %9.2f%%\n", f, p_pos, p_neg, r_pos, r_neg);
    std::fflush(stdout);
    if (std::isnan(plain_limit) && std::max(p_pos, p_neg) >= 1.0) plain_limit = f;
    if (std::isnan(rescue_limit) && std::max(r_pos, r_neg) >= 1.0) rescue_limit = f;
  }
  const auto limit = [](double f) { return std::isnan(f) ? std::string("beyond 3000 Hz") : fmt::format("{:.0f} Hz", f); };
  std::printf("1 %% of the blocks lost from: plain chain %s, with the rescue %s\n", limit(plain_limit).c_str(),
              limit(rescue_limit).c_str());
  return 0;
}
