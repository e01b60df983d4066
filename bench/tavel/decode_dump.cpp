// Prints every field of every burst the decoder returns for a fixed set of generated 4 s windows: plain span
// decoding, the MLSE span decoder under each rescue setting (with and without a grid hint that disagrees),
// the uplink step, and the demodulator's own output. A change meant to leave decoding alone must leave this
// output byte for byte as it was: run it before and after and compare (floats are printed as their bits).
//
// Usage: decode-dump [OUT]   (standard output without OUT)

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/tavel/decode.h"
#include "core/tavel/demod/demod.h"
#include "core/tavel/demod/framesync.h"
#include "core/tavel/test_support/uplink_signal.h"
#include "txgen/render.h"

namespace {

using namespace orvek;

// Copies the representation instead of converting the value, so a change in the last bit of a
// float shows up in the dump, where rounded decimals could hide it. For example, 1.0f prints as
// 3f800000.
std::uint32_t bits_of(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Borrows the stream and never closes it; main opens it and closes it.
struct Out {
  std::FILE* f;
  void text(const std::string& s) { std::fputs(s.c_str(), f); }
  // Writes one printable character per element, so the length of the vector can be read off the
  // line. Values below 10 print as their digit; larger ones are folded into the characters from
  // '9' to '`', so 10 becomes '0' + 19, which is 'C'.
  void bytes(const char* name, const std::vector<std::uint8_t>& v) {
    std::fprintf(f, " %s=", name);
    for (auto b : v) std::fputc(static_cast<char>('0' + (b < 10 ? b : 9 + b % 40)), f);
  }
};

// One line per burst. An absent slot type prints as -1, and the snapshot group appears only when
// the burst carries one, so gaining or losing either changes the text.
void dump_burst(Out& o, const tavel::DecodedBurst& b) {
  std::fprintf(o.f, "burst pos=%" PRIu64 " mid=%08x grid=%08x amp=%08x class=%u code_ok=%d corr=%u eq=%d sub=%u%u%u "
               "toff=%d type=%d", b.position, bits_of(b.midamble), bits_of(b.gridlock), bits_of(b.amp_ratio),
               b.burst_class, b.code_ok, b.corrected, b.equalized, b.subframes[0], b.subframes[1], b.subframes[2],
               b.timing_off, b.slot_type ? static_cast<int>(*b.slot_type) : -1);
  o.bytes("bits", b.bits);
  o.bytes("head", b.head_bits);
  if (b.snapshot) {
    const auto& s = *b.snapshot;
    std::fprintf(o.f, " snap(mid=%08x eq=%d class=%u sub=%u%u%u toff=%d corr=%u", bits_of(s.midamble), s.equalized,
                 s.burst_class, s.subframes[0], s.subframes[1], s.subframes[2], s.timing_off, s.corrected);
    o.bytes("bits", s.bits);
    o.text(")");
  }
  o.text("\n");
}

void dump_bursts(Out& o, const std::vector<tavel::DecodedBurst>& bursts) {
  std::fprintf(o.f, "bursts %zu\n", bursts.size());
  for (const auto& b : bursts) dump_burst(o, b);
}

// Reduces the demodulator's per-symbol output to one hash line. A differing hash tells that some
// symbol, phase or magnitude changed, but not which; the count and quality are printed apart to
// narrow it down.
void dump_demod(Out& o, const tavel::DemodResult& d) {
  std::fprintf(o.f, "demod n=%zu quality=%08x\n", d.symbols.size(), bits_of(d.quality));
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a over every phase and magnitude bit
  auto mix = [&](std::uint32_t v) {
    // Shifting takes the bytes from low to high whatever the byte order of the machine. The
    // multiplication wraps modulo 2^64, as unsigned arithmetic does and the hash expects.
    for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
  };
  // The loop runs over the symbols, so phases and magnitudes must each hold at least as many
  // entries.
  for (std::size_t i = 0; i < d.symbols.size(); ++i) {
    mix(d.symbols[i]);
    mix(bits_of(d.phases[i]));
    mix(bits_of(d.magnitudes[i]));
  }
  std::fprintf(o.f, "demod hash=%016" PRIx64 "\n", h);
}

// The tables in main fill this by position, so reordering the fields would silently change the
// recordings. A new field belongs at the end, with a default that keeps the existing ones as they
// are.
struct Recording {
  const char* name;
  std::optional<double> snr_db;
  double drift_ppm = 0.0;
  double cfo_hz = 0.0;
  bool multipath = false;
  std::uint64_t seed = 1;
  std::uint64_t start_units = 200;
};

std::vector<tavel::Sample> render(const Recording& r) {
  using K = txgen::SlotItem::Kind;
  txgen::Plan plan;
  plan.seed = r.seed;
  plan.snr_db = r.snr_db;
  txgen::ChannelPlan ch;
  ch.id = "d";
  ch.start_units = r.start_units;
  ch.impairments.drift_ppm = r.drift_ppm;
  ch.impairments.cfo_hz = r.cfo_hz;
  if (r.multipath) {
    // Delays are in seconds: 3.0 / 38400.0 is three samples and 9.0 / 38400.0 is nine, behind a
    // direct path of gain 1.
    ch.impairments.taps = {{0.0, {1.0, 0.0}}, {3.0 / 38400.0, {0.35, -0.2}}, {9.0 / 38400.0, {-0.1, 0.12}}};
  }
  ch.slots = {txgen::SlotItem{K::link}, txgen::SlotItem{K::link}, txgen::SlotItem{K::voice},
              txgen::SlotItem{K::voice}, txgen::SlotItem{K::link}, txgen::SlotItem{K::reference, 2},
              txgen::SlotItem{K::idle},  txgen::SlotItem{K::fill}};
  plan.channels.push_back(ch);
  const txgen::ChannelTx tx = txgen::build_channel(plan.channels[0], 4.0, r.seed);
  auto x = txgen::render_baseband(plan, tx, 4.0);
  // Every window has exactly 4 s x 38400 S/s = 153600 samples; the splice in main relies on the
  // equal lengths.
  x.resize(153600);
  return x;
}

}  // namespace

int main(int argc, char** argv) {
  Out o{stdout};
  // The file is opened only when a path is given; otherwise the short circuit leaves stdout in
  // place. A path that cannot be opened ends the run with status 1 before anything is decoded.
  if (argc > 1 && !(o.f = std::fopen(argv[1], "w"))) {
    std::perror(argv[1]);
    return 1;
  }
  // Each recording has its own seed, and start_units is left out, so all ten start at the default
  // of 200.
  const Recording downlink[] = {
      {"clean", std::nullopt, 0, 0, false, 1},
      {"20dB", 20.0, 0, 0, false, 2},
      {"12dB", 12.0, 0, 0, false, 3},
      {"9dB", 9.0, 0, 0, false, 4},
      {"6dB", 6.0, 0, 0, false, 5},
      {"15dB multipath", 15.0, 0, 0, true, 6},
      {"10dB multipath", 10.0, 0, 0, true, 7},
      {"20dB drift 100ppm", 20.0, 100, 0, false, 8},
      {"12dB drift 30ppm cfo 250Hz multipath", 12.0, 30, 250, true, 9},
      {"9dB drift 60ppm cfo -500Hz", 9.0, 60, -500, false, 10},
  };
  using tavel::MlsePolicy;
  using tavel::SlotRescue;
  // Every setting is run with each of the three hint cases on each recording: 5 x 3 x 10 = 150
  // MLSE decodes, before the spliced window adds five more.
  const tavel::RescueOptions rescues[] = {
      {SlotRescue::off, false, false, MlsePolicy::none},
      {SlotRescue::link_blocks, false, false, MlsePolicy::b_when_a_fails},
      {SlotRescue::link_blocks, false, true, MlsePolicy::a_only},
      {SlotRescue::voice_frames, false, true, MlsePolicy::a_and_b},
      tavel::kFullRescue,
  };
  for (const auto& r : downlink) {
    const auto x = render(r);
    std::fprintf(o.f, "== recording %s\n", r.name);
    // The demodulator's output comes first so that a difference can be placed: if this part
    // matches and a later one does not, the change lies outside this demodulation.
    dump_demod(o, tavel::demodulate(8, tavel::matched_filter(x), 0));
    std::fprintf(o.f, "-- decode_span\n");
    dump_bursts(o, tavel::decode_span(x));
    for (const auto& opt : rescues) {
      // Case 0 keeps the default hint and starts at 0, as the reference for the other two; case 1
      // alters only the hint and case 2 only the start.
      for (int hinted = 0; hinted < 3; ++hinted) {
        tavel::SlotPhaseHint hint;
        std::uint64_t start = 0;
        if (hinted == 1) {
          hint.phase = 101;  // a remembered grid that disagrees with the found one
          hint.check_grid = true;
        } else if (hinted == 2) {
          start = 4000;  // bursts wholly before it are left alone
        }
        std::fprintf(o.f, "-- decode_span_mlse rescue=%s extended=%d repair=%d mlse=%s hint=%d\n",
                     tavel::to_string(opt.rescue), opt.extended, opt.repair_slot_types, tavel::to_string(opt.mlse),
                     hinted);
        const auto res = tavel::decode_span_mlse(x, opt, start, hint);
        std::fprintf(o.f, "regridded=%d\n", res.regridded);
        dump_bursts(o, res.bursts);
      }
    }
  }
  {
    // Two grids in one window: the first part's grid dominates, a hint names the second's, and decoding
    // starts inside the second part, so the grid is re-found there.
    Recording a{"splice a", 14.0, 0, 0, false, 21, 200};
    // Starts 100 units later than the first recording, which is what gives the two parts different
    // grids.
    Recording b{"splice b", 14.0, 0, 0, false, 22, 300};
    auto x = render(a);
    const auto y = render(b);
    // Replaces the last 63600 of 153600 samples, leaving the first grid the larger share. The copy
    // ends exactly at the end of x because render returns equal lengths.
    std::copy(y.begin() + 90000, y.end(), x.begin() + 90000);
    std::fprintf(o.f, "== recording spliced grids\n");
    for (const auto& opt : rescues) {
      tavel::SlotPhaseHint hint;
      // Must follow the start_units of the second recording, reduced to one slot of 384 units; 300
      // is already below that and stays 300.
      hint.phase = 300 % 384;
      hint.check_grid = true;
      std::fprintf(o.f, "-- decode_span_mlse rescue=%s extended=%d repair=%d mlse=%s\n", tavel::to_string(opt.rescue),
                   opt.extended, opt.repair_slot_types, tavel::to_string(opt.mlse));
      // A position unit is four samples, so 24000 means sample 96000, beyond the splice at 90000.
      const auto res = tavel::decode_span_mlse(x, opt, 24000, hint);
      std::fprintf(o.f, "regridded=%d\n", res.regridded);
      dump_bursts(o, res.bursts);
    }
  }
  // Uplink bursts in silence with a noise floor, through the uplink step.
  struct UplinkCase {
    double snr_db, cfo_hz, timing_offset;
    bool iq_swap;
  };
  const UplinkCase uplink[] = {{40, 0, 0, false}, {18, 150, 1.5, false}, {20, -400, 3.25, true}, {9, 60, 0.5, false}};
  std::uint64_t seed = 70;
  for (const auto& u : uplink) {
    tavel::testing::UplinkScene scene;
    scene.samples = 153600;
    scene.snr_db = u.snr_db;
    scene.cfo_hz = u.cfo_hz;
    scene.timing_offset = u.timing_offset;
    scene.iq_swap = u.iq_swap;
    scene.noise_seed = seed;
    const auto x = tavel::testing::render_uplink({tavel::testing::make_uplink_burst(2500, 3, seed + 1),
                                                  tavel::testing::make_uplink_burst(9000, 1, seed + 2),
                                                  tavel::testing::make_uplink_burst(20000, 5, seed + 3)},
                                                 scene);
    // Each case uses four consecutive seeds, one for the noise and three for the bursts: 70 to 73,
    // then 74 to 77. A smaller step would repeat seeds between cases.
    seed += 4;
    std::fprintf(o.f, "== uplink snr=%g cfo=%g timing=%g swap=%d\n-- decode_step\n", u.snr_db, u.cfo_hz,
                 u.timing_offset, u.iq_swap);
    dump_bursts(o, tavel::decode_step(x));
  }
  // Closes only a file opened above; stdout is left to be flushed at exit.
  if (o.f != stdout) std::fclose(o.f);
  return 0;
}
