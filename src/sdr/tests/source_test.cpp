// The source interface's records and defaults, the configured-gain conversion and the refusal table.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "sdr/gain.h"
#include "sdr/source.h"

namespace orvek::sdr {
namespace {

using config::GainConfig;
using config::RtlGain;

// Each entry sits at the index of its own variant alternative (Rtl 0, Airspy 1, HackRf 2, Soapy 3,
// SpyServer 4). The refusal table's columns and the fixed positions used in the text test depend
// on this order, so a new kind must be added at its matching place.
const std::array<SourceGain, kGainKinds> kOneOfEach{{
    {SourceGain::Rtl{RtlGain{RtlGain::ManualDb{12.5f}}}},
    {SourceGain::Airspy{3, 4, 5, true, false}},
    {SourceGain::HackRf{true, 16, 20}},
    {SourceGain::Soapy{{{"LNA", 10.0}}, false}},
    {SourceGain::SpyServer{7}},
}};

// The table as the users of each back-end read it; nullptr: the back-end's own kind.
struct RefusalRow {
  GainBackend backend;
  std::array<const char*, kGainKinds> texts;  // Rtl, Airspy, HackRf, Soapy, SpyServer
};
// The rows may stand in any order, because each one names its back-end. The columns may not: they
// follow the order of kOneOfEach. The Airspy column has one text shared by four back-ends, while
// SpyServer has its own.
const RefusalRow kRefusalTable[] = {
    {GainBackend::rtl_sdr,
     {nullptr, "このデバイスに Airspy のゲインは渡せない", "RTL-SDR に HackRF のゲインは渡せない",
      "RTL-SDR に SoapySDR のゲインは渡せない", "RTL-SDR に SpyServer のゲインは渡せない"}},
    {GainBackend::rtl_tcp,
     {nullptr, "このデバイスに Airspy のゲインは渡せない", "rtl_tcp に HackRF のゲインは渡せない",
      "rtl_tcp に SoapySDR のゲインは渡せない", "rtl_tcp に SpyServer のゲインは渡せない"}},
    {GainBackend::hack_rf,
     {"HackRF に RTL-SDR のゲインは渡せない", "このデバイスに Airspy のゲインは渡せない", nullptr,
      "HackRF に SoapySDR のゲインは渡せない", "HackRF に SpyServer のゲインは渡せない"}},
    {GainBackend::soapy,
     {"SoapySDR のデバイスに RTL-SDR のゲインは渡せない", "このデバイスに Airspy のゲインは渡せない",
      "SoapySDR のデバイスに HackRF のゲインは渡せない", nullptr,
      "SoapySDR のデバイスに SpyServer のゲインは渡せない"}},
    {GainBackend::spy_server,
     {"SpyServer に RTL-SDR のゲインは渡せない", "SpyServer に Airspy のゲインは渡せない",
      "SpyServer に HackRF のゲインは渡せない", "SpyServer に SoapySDR のゲインは渡せない", nullptr}},
    {GainBackend::airspy,
     {"Airspy には Airspy のゲインを指定する", nullptr, "Airspy には Airspy のゲインを指定する",
      "Airspy には Airspy のゲインを指定する", "Airspy には Airspy のゲインを指定する"}},
};

TEST(GainRefusal, EveryCellOfTheTable) {
  // The row count is tied to kGainBackends, so adding a back-end there without a row here stops
  // the test before any cell is checked.
  ASSERT_EQ(std::size(kRefusalTable), kGainBackends);
  for (const auto& row : kRefusalTable) {
    for (std::size_t k = 0; k < kGainKinds; ++k) {
      const auto& gain = kOneOfEach[k];
      // Proves that column k really describes this gain; a reordered variant would otherwise be
      // compared with another kind's text.
      ASSERT_EQ(gain.kind.index(), k);
      const auto r = accept_gain_kind(row.backend, gain);
      SCOPED_TRACE(std::string(to_string(row.backend)) + " <- " + std::string(to_string(gain_kind(gain))));
      if (row.texts[k] == nullptr) {
        EXPECT_TRUE(r.has_value());
      } else {
        // Fatal, because error() on the next line may only be read from a result that holds one.
        // The parentheses around IoError{...} keep the macro from splitting its arguments at the
        // comma inside the braces.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_input, row.texts[k]}));
      }
    }
  }
}

// Only the kind decides here: a negative gain of -3 dB and a Soapy gain with an empty element list
// both pass, so acceptance says nothing about the values being usable.
TEST(GainRefusal, OwnKindAcceptedWhateverItsValues) {
  EXPECT_TRUE(accept_gain_kind(GainBackend::rtl_sdr, {SourceGain::Rtl{RtlGain{RtlGain::Auto{}}}}));
  EXPECT_TRUE(accept_gain_kind(GainBackend::rtl_tcp, {SourceGain::Rtl{RtlGain{RtlGain::ManualDb{-3.0f}}}}));
  EXPECT_TRUE(accept_gain_kind(GainBackend::soapy, {SourceGain::Soapy{{}, true}}));
}

// A back-end that implements only what every source must: the defaults answer the rest.
class BareSource final : public IqSource {
 public:
  IoResult<std::size_t> read_chunk(IqBlock& block) override {
    // Clearing first means that a return of 0 also leaves no samples from an earlier read in the
    // caller's block.
    block.clear();
    return 0;
  }
  double sample_rate_hz() const override { return 2.4e6; }
  double center_freq_hz() const override { return 146e6; }
  std::uint64_t dropped_total() const override { return 0; }
  void set_stop_flag(StopFlag flag) override { flag_ = std::move(flag); }
  SourceCounters counters() const override { return {}; }
  GainSteps gain_steps() const override { return {GainSteps::NoControl{}}; }

 private:
  StopFlag flag_;
};

// The refusal comes from the set_gain that BareSource inherits. It has the kind unsupported,
// unlike the invalid_input that accept_gain_kind gives for a mismatched kind, and display() yields
// the bare message with no prefix.
TEST(IqSourceDefaults, SetGainRefusesEveryKind) {
  BareSource s;
  for (const auto& g : kOneOfEach) {
    const auto r = s.set_gain(g);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::unsupported, "このソースはゲイン変更に対応していない"}));
    EXPECT_EQ(r.error().display(), "このソースはゲイン変更に対応していない");
  }
}

TEST(IqSourceDefaults, ReconnectCallbackDestroyedAtOnceAndNoMarker) {
  BareSource s;
  // The lambda takes over the only strong reference, so the weak pointer tells whether any copy of
  // the callback is still alive after the call. A default that stored the callback would keep it
  // from expiring.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  bool called = false;
  s.set_reconnect_callback([keep = std::move(alive), &called](std::optional<std::string>) { called = true; });
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
  // Asked twice, so that neither the installed callback nor the first call leaves a marker behind.
  EXPECT_FALSE(s.take_marker().has_value());
  EXPECT_FALSE(s.take_marker().has_value());
}

TEST(StopFlag, OnlyAnInstalledSetFlagStops) {
  // A source may run with no flag installed; null counts as not stopped.
  EXPECT_FALSE(stop_set(nullptr));
  auto f = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(stop_set(f));
  f->store(true);
  EXPECT_TRUE(stop_set(f));
  EXPECT_EQ(stop_requested(), (IoError{IoErrorKind::interrupted, "停止要求"}));
}

TEST(IoErrors, SystemErrorsCarryTheSystemText) {
  struct Case {
    int errnum;
    IoErrorKind kind;
  };
  // ECONNREFUSED stands for the errors without a kind of their own: it maps to other, yet its
  // display text is still the system's.
  const Case cases[] = {{ENOENT, IoErrorKind::not_found},     {EINVAL, IoErrorKind::invalid_input},
                        {ETIMEDOUT, IoErrorKind::timed_out},  {EINTR, IoErrorKind::interrupted},
                        {ENOTSUP, IoErrorKind::unsupported},  {EWOULDBLOCK, IoErrorKind::would_block},
                        {EBUSY, IoErrorKind::resource_busy}, {ECONNREFUSED, IoErrorKind::other}};
  for (const auto& c : cases) {
    const IoError e = os_error(c.errnum);
    EXPECT_EQ(e.kind, c.kind) << c.errnum;
    EXPECT_EQ(e.display(), std::strerror(c.errnum));
  }
}

TEST(SourceGainFromConfig, EachKindAndNoneGivesNoCall) {
  using G = GainConfig;
  struct Case {
    G config;
    std::optional<SourceGain> gain;
  };
  // The result keeps only what set_gain needs. RtlSdr's two trailing flags, HackRf's fourth value
  // and the flag beside AirspyGain have no counterpart in it, and None becomes an empty optional
  // rather than a gain of zero.
  const Case cases[] = {
      {G{G::RtlSdr{RtlGain{RtlGain::ManualDb{40.2f}}, true, true}},
       SourceGain{SourceGain::Rtl{RtlGain{RtlGain::ManualDb{40.2f}}}}},
      {G{G::RtlSdr{RtlGain{RtlGain::Auto{}}, false, false}}, SourceGain{SourceGain::Rtl{RtlGain{RtlGain::Auto{}}}}},
      {G{G::HackRf{true, 24, 30, true}}, SourceGain{SourceGain::HackRf{true, 24, 30}}},
      {G{G::Airspy{config::AirspyGain{1, 2, 3, true, false}, true}},
       SourceGain{SourceGain::Airspy{1, 2, 3, true, false}}},
      {G{G::Soapy{true, {{"VGA", 5.5}, {"LNA", 10.0}, {"AMP", 0.0}}, true}},
       SourceGain{SourceGain::Soapy{{{"AMP", 0.0}, {"LNA", 10.0}, {"VGA", 5.5}}, true}}},
      {G{G::SpyServer{9}}, SourceGain{SourceGain::SpyServer{9}}},
      {G{G::None{}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(source_gain(c.config), c.gain);
}

TEST(SourceGainText, DebugFormsUseTheFloatText) {
  EXPECT_EQ(to_string(RtlGain{RtlGain::Auto{}}), "Auto");
  EXPECT_EQ(to_string(RtlGain{RtlGain::ManualDb{12.5f}}), "ManualDb { db: 12.5 }");
  EXPECT_EQ(to_string(RtlGain{RtlGain::ManualDb{40.0f}}), "ManualDb { db: 40.0 }");
  // 49.6f widened to double is about 49.5999985, so the text must be made from the float itself to
  // read 49.6. Whole values keep their ".0", as 40.0 shows.
  EXPECT_EQ(to_string(RtlGain{RtlGain::ManualDb{49.6f}}), "ManualDb { db: 49.6 }");
  EXPECT_EQ(to_string(kOneOfEach[0]), "Rtl(ManualDb { db: 12.5 })");
  EXPECT_EQ(to_string(kOneOfEach[1]), "Airspy { lna: 3, mixer: 4, vga: 5, lna_agc: true, mixer_agc: false }");
  EXPECT_EQ(to_string(kOneOfEach[2]), "HackRf { amp: true, lna_db: 16, vga_db: 20 }");
  EXPECT_EQ(to_string(SourceGain{SourceGain::Soapy{{{"LNA", 10.0}, {"PGA", 2.5}}, false}}),
            "Soapy { elements: [(\"LNA\", 10.0), (\"PGA\", 2.5)], agc: false }");
  EXPECT_EQ(to_string(kOneOfEach[4]), "SpyServer { gain: 7 }");
}

}  // namespace
}  // namespace orvek::sdr
