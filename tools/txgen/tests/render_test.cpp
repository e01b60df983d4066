/*
 * Tests the signal generator from plan text down to recorded bytes. A plan is parsed,
 * build_channel places its slots and prepares the synthesis, and the render calls turn that into
 * 38400 Hz baseband or a wideband stream, which the tests demodulate with their own small
 * receiver. The command-line tests take the same road through run_txgen in a scratch directory and
 * read the files back. There the expected slots come from building the channel a second time, so
 * the seed and duration passed to build_channel must equal what the tool uses.
 */
#include "txgen/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <unistd.h>

#include "core/tavel/codes/link_fec.h"
#include "rx_helpers.h"
#include "txgen/cli.h"

namespace orvek::txgen {
namespace {

// One channel gives its place as freq_hz and the other as offset_hz, so both forms are read:
// 158150000 - 158000000 puts d1 150000 Hz above the centre, while d2 sits 300000 Hz below it.
// Tests further down repeat the rate, the seed 9, the payload and the two leading link items of
// d1, so a change here has to be carried there.
const char* kTwoChannels = R"(
sample_rate = 2048000
center_hz = 158000000
seed = 9
snr_db = 30
[[channel]]
id = "d1"
freq_hz = 158150000
slots = [{ kind = "link", payload = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C" }, { kind = "link" }, { kind = "reference", index = 1 }]
[[channel]]
id = "d2"
offset_hz = -300000
level_db = -3
cfo_hz = 40
slots = [{ kind = "fill" }, { kind = "idle" }]
)";

// For plans that are meant to parse; a refused plan fails the test with the parser's own message.
Plan plan_of(const char* text) {
  auto p = parse_plan(text);
  EXPECT_TRUE(p.has_value()) << p.error();
  return *p;
}

// render_wideband hands out its stream piece by piece. The pieces are joined in the order they
// arrive, so index n of the result is the instant n / sample_rate.
std::vector<Sample> wideband(const Plan& plan, std::span<const ChannelTx> channels, double seconds) {
  std::vector<Sample> all;
  render_wideband(plan, channels, seconds, [&](std::span<const Sample> c) { all.insert(all.end(), c.begin(), c.end()); });
  return all;
}

// Matched-filter output of one channel of a wideband stream at instant t: mix down, RRC at the wideband rate.
std::complex<double> mf_at(std::span<const Sample> x, double rate, double offset_hz, double t) {
  // The sum runs four symbols to each side of t. At 2048000 samples per second that is 4 * 2048000
  // / 4800, cut to 1706 samples each way.
  const auto centre = static_cast<std::ptrdiff_t>(std::llround(t * rate));
  const auto half = static_cast<std::ptrdiff_t>(4 * rate / kSymbolRate);
  std::complex<double> acc{};
  for (std::ptrdiff_t n = centre - half; n <= centre + half; ++n) {
    // Near the ends of the recording the window is cut short, as if silence lay outside it.
    if (n < 0 || n >= static_cast<std::ptrdiff_t>(x.size())) continue;
    const double tn = static_cast<double>(n) / rate;
    // The mixer phase follows the absolute time tn and not the distance from t. Two calls for
    // neighbouring symbols therefore share one carrier phase, and their phase difference is the
    // transmitted step. The sum is not normalised, which is harmless because callers use just the
    // angle.
    acc += std::complex<double>(x[static_cast<std::size_t>(n)]) * std::polar(1.0, -2 * std::numbers::pi * offset_hz * tn) *
           rrc_pulse((tn - t) * kSymbolRate, kRolloff);
  }
  return acc;
}

// The drift and the fractional timing are there to show that both roads apply the same
// impairments: they appear alike in the baseband and the wideband samples and so drop out of the
// difference.
TEST(Wideband, OneChannelIsItsBasebandMixedUp) {
  Plan plan = plan_of(R"(
sample_rate = 1536000
[[channel]]
id = "a"
offset_hz = 250000
drift_ppm = 30
timing_offset = 0.3
slots = [{ kind = "link" }]
)");
  const ChannelTx ch = build_channel(plan.channels[0], 0.1, 1);
  const auto base = render_baseband(plan, ch, 0.1);
  const auto wide = wideband(plan, std::span(&ch, 1), 0.1);
  // 0.1 s gives 153600 samples at 1536000 per second and 3840 at 38400. The loop below indexes
  // wide[40 * k], so both sizes have to hold before it runs.
  ASSERT_EQ(wide.size(), 153600u);
  ASSERT_EQ(base.size(), 3840u);
  // 1536000 = 40 x 38400: every 40th wideband sample, mixed down, is a baseband sample.
  double worst = 0;
  for (std::size_t k = 0; k < base.size(); ++k) {
    const double t = static_cast<double>(40 * k) / plan.sample_rate;
    // Turning back by 250000 Hz from time zero undoes the channel offset including its phase, so
    // the samples can be compared as complex numbers and not merely by magnitude.
    const auto down = std::complex<double>(wide[40 * k]) * std::polar(1.0, -2 * std::numbers::pi * 250000.0 * t);
    worst = std::max(worst, std::abs(down - std::complex<double>(base[k])));
  }
  EXPECT_LT(worst, 1e-4);
}

TEST(Wideband, TwoChannelsWithNoiseEachDetectBack) {
  const Plan plan = plan_of(kTwoChannels);
  std::vector<ChannelTx> chans;
  // Each channel gets its own seed, so their random payloads and fill do not follow the same
  // sequence.
  for (std::size_t i = 0; i < plan.channels.size(); ++i) chans.push_back(build_channel(plan.channels[i], 0.2, 10 + i));
  const auto wide = wideband(plan, chans, 0.2);
  for (const ChannelTx& ch : chans) {
    // Symbols of the first three slots at their instants (phasor i at time_s + i / 4800).
    std::size_t errors = 0, total = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const PlacedSlot& ps = ch.slots[k];
      // A symbol is the phase step between two phasors, so 192 symbols need 193 phasors. The one
      // at time_s is only the reference for the first step.
      std::complex<double> prev = mf_at(wide, plan.sample_rate, ch.plan->offset_hz, ps.time_s);
      for (std::size_t i = 0; i < 192; ++i) {
        const auto cur = mf_at(wide, plan.sample_rate, ch.plan->offset_hz, ps.time_s + (i + 1) / kSymbolRate);
        // Multiplying by the conjugate of the previous phasor removes the unknown constant phase.
        // The 40 Hz carrier error of d2 stays in, but turns the phase by only 360 * 40 / 4800 = 3
        // degrees per symbol, little against a quadrant of 90 degrees.
        errors += testing::quadrant(cur * std::conj(prev)) != ps.slot.symbols[i];
        ++total;
        prev = cur;
      }
    }
    EXPECT_EQ(errors, 0u) << ch.plan->id << " of " << total;
  }
}

TEST(Noise, VarianceGivesTheAskedEsN0) {
  // 38400 / 4800 is 8 samples per symbol, and 10 dB is a ratio of 10, so the variance is 8 / 10 =
  // 0.8. It is the total over the real and imaginary parts, which is why the loop sums std::norm.
  EXPECT_DOUBLE_EQ(noise_variance(38400, 10.0), 0.8);
  std::vector<Sample> z(200000);
  Noise(3).add(z, 0.8);
  double p = 0, mean_re = 0;
  for (auto s : z) {
    p += std::norm(std::complex<double>(s));
    mean_re += s.real();
  }
  // With 200000 samples the measured power scatters by about 0.8 / sqrt(200000) = 0.0018, so the
  // limit of 0.01 leaves more than five standard deviations.
  EXPECT_NEAR(p / z.size(), 0.8, 0.01);
  EXPECT_NEAR(mean_re / z.size(), 0.0, 0.01);
}

TEST(Cu8, QuantisationAndSideFile) {
  std::vector<std::uint8_t> b;
  // At scale 1.0 a component v maps to 127.5 + 127.5 * v, rounded and held within 0..255. So 0
  // gives 128, 1 gives 255, 0.5 gives 191.25 and thus 191, -0.5 gives 63.75 and thus 64, and 2.0
  // is clipped to 255.
  quantize_cu8(std::vector<Sample>{{0.0f, 1.0f}, {-1.0f, 2.0f}, {0.5f, -0.5f}}, 1.0, b);
  EXPECT_EQ(b, (std::vector<std::uint8_t>{128, 255, 0, 255, 191, 64}));
  const Plan plan = plan_of(kTwoChannels);
  // The whole text is compared, so key order, indentation and the ".0" on the frequencies are part
  // of what is checked. The plan names no start time, and the expected started_utc is what the
  // parser fills in.
  EXPECT_EQ(sidecar_json(plan, 4096),
            "{\n  \"center_hz\": 158000000.0,\n  \"sample_rate\": 2048000.0,\n  \"samples\": 4096,\n"
            "  \"started_utc\": \"20260101_000000000\",\n  \"preroll_samples\": 0\n}");
}

TEST(PlanErrors, NameTheProblem) {
  // expect is a piece of the message, not all of it, so the wording around it may change freely.
  struct Case {
    const char* toml;
    const char* expect;
  };
  for (const Case& c : {
           // Each plan is meant to have one thing wrong. Whatever else a case needs must stay
           // valid, such as the empty slots lists, or another check could answer first with a
           // different message.
           Case{"sample_rate = 2400000\n[[channel]]\nid='a'\n", "sample_rate 2400000"},
           Case{"sample_rate = 256000\n", "no [[channel]]"},
           Case{"[[channel]]\nid='a'\noffset_hz = 990000\n", "outside the receive window"},
           Case{"[[channel]]\nid='a'\nslots=[]\n[[channel]]\nid='a'\nslots=[]\n", "given twice"},
           Case{"[[channel]]\nid='a'\nslots=[{kind='link', payload='00'}]\n", "56 hex digits"},
           Case{"[[channel]]\nid='a'\nslots=[{kind='warp'}]\n", "unknown slot kind"},
           Case{"[[channel]]\nid='a'\nslots=[{kind='reference', index=5}]\n", "1..4"},
           Case{"[[channel]]\nid='a'\nlevel_db='x'\n", "\"level_db\" must be a number"},
           Case{"[[channel]]\nid='a'\nmultipath=[{delay=1, gain=[1]}]\n", "[re, im]"},
           Case{"[[channel]]\nid='a'\ndirection='sideways'\n", "\"direction\""},
           Case{"this is = = not toml", "plan:"},
           Case{"[[channel]]\nid='a'\nslots=[{kind='uplink'}]\n", "down channels carry no uplink"},
           Case{"[[channel]]\nid='a'\ndirection='up'\nslots=[{kind='idle'}]\n", "only uplink"},
           Case{"[[channel]]\nid='a'\nslots=[{kind='voice', bits='0101'}]\n", "158 digits"},
           Case{"[[channel]]\nid='a'\ndirection='up'\nslots=[{kind='uplink', link_count=12}]\n", "0..11"},
           Case{"[[channel]]\nid='a'\ndirection='up'\nslots=[{kind='uplink', identifier=70000}]\n", "0..65535"},
           // Values that would give infinite, NaN or meaningless samples.
           Case{"snr_db = -1e308\n[[channel]]\nid='a'\nslots=[]\n", "plan: \"snr_db\" = -1e+308 is outside -30..100"},
           Case{"[[channel]]\nid='a'\nlevel_db=400\nslots=[]\n", "channel \"a\": \"level_db\" = 400 is outside -100..40"},
           Case{"[[channel]]\nid='a'\nlevels=[{at_s=0, level_db=1e6}]\nslots=[]\n", "\"level_db\" = 1000000 is outside"},
           Case{"[[channel]]\nid='a'\nmultipath=[{delay=1, gain=[1e300, 0]}]\nslots=[]\n", "\"gain\" 1e+300"},
           Case{"[[channel]]\nid='a'\ncfo_hz=1e9\nslots=[]\n", "\"cfo_hz\" = 1000000000 is outside"},
           Case{"[[channel]]\nid='a'\ngaps=[{start_s=-1, length_s=1}]\nslots=[]\n", "\"start_s\" = -1"},
           Case{"seed = 1e300\n[[channel]]\nid='a'\nslots=[]\n", "\"seed\" must be a non-negative integer"},
           // A typo or a plan cut off part-way must not pass unnoticed.
           Case{"[[channel]]\nid='a'\nlevle_db=3\nslots=[]\n", "channel \"a\": unknown key \"levle_db\""},
           Case{"sample_rat = 256000\n[[channel]]\nid='a'\nslots=[]\n", "plan: unknown key \"sample_rat\""},
           Case{"[[channel]]\nid='a'\nslots=[{kind='link', paylod='00'}]\n", "unknown key \"paylod\""},
           Case{"[[channel]]\nid='a'\ngaps=[{start=1}]\nslots=[]\n", "unknown key \"start\""},
           Case{"[[channel]]\nid='a'\nfreq_hz = 158100000\n", "channel \"a\": \"slots\" missing"},
       }) {
    const auto p = parse_plan(c.toml);
    // Stops at the first plan that is accepted, because there is no error to read from a result
    // that holds a value.
    ASSERT_FALSE(p.has_value()) << c.toml;
    EXPECT_NE(p.error().find(c.expect), std::string::npos) << p.error();
  }
}

// Opened in binary so that recordings keep their exact size. A file that cannot be opened reads as
// an empty string, so a missing output shows up as a size or content mismatch in the caller.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Gives each test a scratch directory holding plan.toml and removes it afterwards. Outputs, side
// files and listings all land there.
class TxgenCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several run at once. Clearing the
    // directory first drops what an aborted run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("txgen_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the plan is fully on disk
    // before a test hands its path to run_txgen.
    std::ofstream(dir_ / "plan.toml") << kTwoChannels;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Messages go to a temporary file that disappears when closed. The tests judge a run by its exit
  // code and by the files it writes.
  int run(std::vector<std::string> args) {
    std::FILE* err = std::tmpfile();
    const int rc = run_txgen(args, err);
    std::fclose(err);
    return rc;
  }
  std::filesystem::path dir_;
};

TEST_F(TxgenCli, WritesRecordingSideFileAndListing) {
  const std::string plan = (dir_ / "plan.toml").string(), out = (dir_ / "rec.cu8").string();
  ASSERT_EQ(run({"--plan", plan, "--seconds", "0.25", "--snr", "25", "--out", out}), 0);
  const std::string rec = read_all(out);
  EXPECT_EQ(rec.size(), 2u * 512000);
  const std::string side = read_all(dir_ / "rec.json");
  EXPECT_NE(side.find("\"samples\": 512000"), std::string::npos);
  EXPECT_NE(side.find("\"sample_rate\": 2048000.0"), std::string::npos);
  const std::string listing = read_all(dir_ / "rec.listing.json");
  // The plan asks for 30 dB, so 25.0 here shows that --snr wins over the plan and that the listing
  // reports the value used.
  EXPECT_NE(listing.find("\"snr_db\": 25.0"), std::string::npos);
  EXPECT_NE(listing.find("\"payload\": \"0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C\""), std::string::npos);
  EXPECT_NE(listing.find("\"kind\": \"reference\""), std::string::npos);
  EXPECT_NE(listing.find("\"id\": \"d2\""), std::string::npos);
  // Samples sit around the 127.5 midpoint with the level the scale aims at, and rarely clip.
  double p = 0;
  std::size_t clipped = 0;
  for (unsigned char c : rec) {
    const double v = (c - 127.5) / 127.5;
    p += v * v;
    clipped += c == 0 || c == 255;
  }
  EXPECT_NEAR(std::sqrt(2 * p / rec.size()), 0.35, 0.05);
  EXPECT_LT(clipped, rec.size() / 1000);

  // Same seed, same bytes; another seed, other bytes.
  const std::string again = (dir_ / "again.cu8").string(), other = (dir_ / "other.cu8").string();
  ASSERT_EQ(run({"--plan", plan, "--seconds", "0.25", "--snr", "25", "--out", again}), 0);
  // Differs from the plan's seed 9, so the option must take effect for the bytes to change.
  ASSERT_EQ(run({"--plan", plan, "--seconds", "0.25", "--snr", "25", "--seed", "10", "--out", other}), 0);
  EXPECT_EQ(read_all(again), rec);
  EXPECT_NE(read_all(other), rec);
  std::string l2 = read_all(dir_ / "again.listing.json");
  // The listing names its recording, so that name is swapped before the comparison and all else
  // must match. If the name were not found, find would return npos and replace would throw.
  EXPECT_EQ(l2.replace(l2.find("again.cu8"), 9, "rec.cu8"), listing);
}

TEST_F(TxgenCli, BasebandOfOneChannel) {
  const std::string plan = (dir_ / "plan.toml").string(), out = (dir_ / "d1.cf32").string();
  ASSERT_EQ(run({"--plan", plan, "--seconds", "0.2", "--baseband", "d1", "--out", out, "--listing", (dir_ / "l.json").string()}), 0);
  const std::string raw = read_all(out);
  // 0.2 s at 38400 samples per second is 7680 samples of two 4-byte floats.
  ASSERT_EQ(raw.size(), 7680u * 8);
  std::vector<Sample> x(7680);
  std::memcpy(x.data(), raw.data(), raw.size());
  // The listing's first link block decodes from the detected symbols.
  const auto parsed = parse_plan(kTwoChannels);
  // Rebuilds what the tool sent: the channel's seed is the plan's seed 9 times 1000003 plus the
  // channel index 0. With any other seed or duration the slots would not have to agree with the
  // file.
  const ChannelTx ch = build_channel(parsed->channels[0], 0.2, 9 * 1000003u + 0);
  const auto y = testing::matched_filter(x);
  std::vector<std::vector<std::uint8_t>> bits;
  for (std::size_t k = 0; k < 2; ++k) {
    // Positions count bits at 9600 per second, so one bit is 4 samples at 38400. The first phasor
    // of a slot lies 16 samples after 4 * position.
    const auto sym = testing::detect(y, 4 * ch.slots[k].position + 16, 192);
    // detect stops early when the samples run out, so the length is checked before the symbols are
    // compared and decoded.
    ASSERT_EQ(sym.size(), 192u);
    EXPECT_EQ(std::vector<std::uint8_t>(ch.slots[k].slot.symbols.begin(), ch.slots[k].slot.symbols.end()), sym);
    bits.push_back(tavel::symbols_to_bits(sym));
  }
  // A link block is spread over two consecutive slots, so both bit blocks go in along with their
  // positions.
  const auto got = tavel::decode_link_payload({bits[0], ch.slots[0].position}, {bits[1], ch.slots[1].position});
  ASSERT_TRUE(got.has_value());
  const auto payload = *parse_hex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C");
  EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), payload.begin()));
  EXPECT_NE(read_all(dir_ / "l.json").find("\"format\": \"cf32\""), std::string::npos);
}

TEST_F(TxgenCli, UplinkBurstsWithSilenceAndVoiceSlots) {
  std::ofstream(dir_ / "up.toml") << R"(
sample_rate = 1024000
center_hz = 160000000
[[channel]]
id = "u1"
direction = "up"
offset_hz = 100000
slots = [{ kind = "uplink", payload = "01020304", identifier = 4660, link_count = 2, gap_s = 0.05 },
         { kind = "uplink", identifier = 7, links = [], gap_s = 0.1 }]
[[channel]]
id = "v1"
slots = [{ kind = "voice" }, { kind = "voice" }, { kind = "link" }]
)";
  const std::string plan = (dir_ / "up.toml").string();
  ASSERT_EQ(run({"--plan", plan, "--seconds", "0.6", "--out", (dir_ / "u.cf32").string(), "--baseband", "u1"}), 0);
  const std::string raw = read_all(dir_ / "u.cf32");
  std::vector<Sample> x(raw.size() / sizeof(Sample));
  std::memcpy(x.data(), raw.data(), raw.size());
  const auto parsed = parse_plan(read_all(dir_ / "up.toml"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // The plan sets no seed and the rebuilt channel uses 1, so this also relies on the parser's
  // default being 1.
  const ChannelTx ch = build_channel(parsed->channels[0], 0.6, 1 * 1000003u + 0);
  // Bursts: 3 slots, 1 slot, 3 slots, ... each after its gap; only whole bursts.
  ASSERT_GE(ch.slots.size(), 5u);
  // The first gap of 0.05 s is 480 bits at 9600 per second, on top of a lead of 96. A slot takes
  // 384, and the second gap of 0.1 s adds 960, so slots 0 to 3 start at 576, 960, 1344 and 2688.
  EXPECT_EQ(ch.slots[0].position, 96u + 480u);
  EXPECT_EQ(ch.slots[1].position, ch.slots[0].position + 384);
  EXPECT_EQ(ch.slots[3].position, ch.slots[2].position + 384 + 960);
  EXPECT_TRUE(ch.slots[3].slot.first_of_burst);
  // The last slot must end inside the file: 192 symbols of 8 samples after its first phasor.
  EXPECT_LE(4 * ch.slots.back().position + 16 + 8 * 192, x.size());
  // Silence between bursts, the bursts' symbols where the listing says.
  const std::size_t end0 = 4 * ch.slots[2].position + 16 + 8 * 192;
  // The pulses ring on past the first and last phasor of a burst, so 100 samples, 12.5 symbols,
  // are left out at each end. Between them the samples must be exactly zero, which works because
  // the plan asks for no noise.
  for (std::size_t i = end0 + 100; i < 4 * ch.slots[3].position + 16 - 100; ++i) ASSERT_EQ(x[i], Sample{}) << i;
  const auto y = testing::matched_filter(x);
  for (const PlacedSlot& ps : ch.slots) {
    const auto sym = testing::detect(y, 4 * ps.position + 16, 192);
    EXPECT_EQ(std::vector<std::uint8_t>(ps.slot.symbols.begin(), ps.slot.symbols.end()), sym) << ps.slot.index;
  }
  const std::string listing = read_all(dir_ / "u.listing.json");
  EXPECT_NE(listing.find("\"payload\": \"01020304\",\n"), std::string::npos);
  EXPECT_NE(listing.find("\"identifier\": 4660"), std::string::npos);

  // Without --baseband both channels go into one wideband file, the uplink beside the voice
  // channel.
  ASSERT_EQ(run({"--plan", plan, "--seconds", "0.3", "--out", (dir_ / "v.cu8").string()}), 0);
  EXPECT_EQ(read_all(dir_ / "v.cu8").size(), 2u * 307200);
  const std::string vl = read_all(dir_ / "v.listing.json");
  const auto voice = vl.find("\"voice\": {");
  ASSERT_NE(voice, std::string::npos);
  // The longer pattern includes the opening quote of the value, so it matches only where bits is
  // written as a string and not as an array.
  EXPECT_EQ(vl.find("\"bits\": \"", voice), vl.find("\"bits\"", voice));
}

// Exit code 2 stands for a command line that is wrong in itself: no output, a negative duration,
// an unknown option. Code 1 stands for a run that fails on its inputs or outputs: no plan file, no
// such channel, no directory to write to.
TEST_F(TxgenCli, BadArgumentsFail) {
  const std::string plan = (dir_ / "plan.toml").string();
  EXPECT_EQ(run({"--plan", plan}), 2);
  EXPECT_EQ(run({"--plan", plan, "--out", (dir_ / "x.cu8").string(), "--seconds", "-1"}), 2);
  EXPECT_EQ(run({"--plan", plan, "--out", (dir_ / "x.cu8").string(), "--bogus", "1"}), 2);
  EXPECT_EQ(run({"--plan", (dir_ / "missing.toml").string(), "--out", (dir_ / "x.cu8").string()}), 1);
  EXPECT_EQ(run({"--plan", plan, "--out", (dir_ / "x.cf32").string(), "--baseband", "nope"}), 1);
  EXPECT_EQ(run({"--plan", plan, "--out", (dir_ / "no_such_dir" / "x.cu8").string()}), 1);
  EXPECT_EQ(run({"--help"}), 0);
}


// The wideband road tabulates the pulse weights; it must give the exact per-sample synthesis within float
// rounding, far below the 8-bit recording's step, whatever the channel's impairments and the rate.
TEST(Wideband, FastSynthesisEqualsTheExactOne) {
  struct Case {
    const char* name;
    const char* channel;
  };
  for (const Case& c : {
           Case{"plain", "slots = [{ kind = \"link\" }, { kind = \"voice\" }]\n"},
           Case{"impaired",
                "cfo_hz = -370\ntiming_offset = 0.37\nstart_phase_deg = 33\nmultipath = [{ delay = 0, gain = [1, 0] }, "
                "{ delay = 3.3, gain = [0.4, -0.2] }]\niq_swap = true\ngaps = [{ start_s = 0.05, length_s = 0.01 }]\n"
                "levels = [{ at_s = 0.07, level_db = -6 }]\nslots = [{ kind = \"link\" }]\n"},
           Case{"uplink", "direction = \"up\"\nslots = [{ kind = \"uplink\", link_count = 1, gap_s = 0.013 }]\n"},
       }) {
    // Of these rates only 1536000 has a whole number of samples per symbol, 320. The others, such
    // as 256000 with 53.33, make the pulse fall at changing places between samples.
    for (const char* rate : {"256000", "1024000", "1536000", "2048000"}) {
      // The joined string is a temporary that lives until the end of this statement, long enough
      // for plan_of to parse it.
      const Plan plan = plan_of(
          (std::string("sample_rate = ") + rate + "\n[[channel]]\nid = \"a\"\noffset_hz = 40000\n" + c.channel).c_str());
      const ChannelTx ch = build_channel(plan.channels[0], 0.2, 3);
      // Two chunks, the second not aligned to the tables' blocks.
      for (const std::uint64_t first : {std::uint64_t{0}, std::uint64_t{plan.sample_rate / 10 + 3}}) {
        // Both calls add to what is in the buffer, so each starts from its own zeroed one.
        std::vector<Sample> exact(plan.sample_rate / 10), fast(plan.sample_rate / 10);
        ch.synth->add_to(plan.sample_rate, first, plan.channels[0].offset_hz, exact);
        ch.synth->add_to_fast(plan.sample_rate, first, plan.channels[0].offset_hz, fast);
        double worst = 0, power = 0;
        for (std::size_t k = 0; k < exact.size(); ++k) {
          worst = std::max(worst, static_cast<double>(std::abs(exact[k] - fast[k])));
          power += std::norm(exact[k]);
        }
        EXPECT_LT(worst, 2e-5) << c.name << " at " << rate << " from " << first;
        // Two silent outputs would agree perfectly, so the exact one must carry real power for the
        // comparison to count.
        EXPECT_GT(power / static_cast<double>(exact.size()), 0.01) << c.name << ": no signal to compare";
      }
    }
  }
}

// The wideband noise comes from a ziggurat: unit variance per component, Gaussian tails, no correlation.
TEST(Wideband, FastNoiseIsGaussian) {
  Noise noise(11);
  // 1048576 samples make the limits below meaningful: the mean scatters by about 0.001 and the
  // fourth moment by about 0.01, so each limit lies around five standard deviations or more away.
  // The fixed seed makes the result repeatable.
  std::vector<Sample> x(1 << 20);
  noise.add_fast(x, 2.0);  // unit variance per component
  double m = 0, v = 0, k4 = 0, lag = 0, beyond3 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = x[i].real();
    m += a;
    v += a * a;
    k4 += a * a * a * a;
    beyond3 += std::abs(a) > 3.0;
    // Products of neighbouring real parts average to zero when successive draws are independent.
    if (i > 0) lag += a * x[i - 1].real();
  }
  const double n = static_cast<double>(x.size());
  EXPECT_NEAR(m / n, 0.0, 0.005);
  EXPECT_NEAR(v / n, 1.0, 0.01);
  EXPECT_NEAR(k4 / n, 3.0, 0.05);             // kurtosis of the normal distribution
  EXPECT_NEAR(beyond3 / n, 0.0027, 0.0004);   // two-sided tail beyond 3 sigma
  EXPECT_NEAR(lag / n, 0.0, 0.005);
}

}  // namespace
}  // namespace orvek::txgen
