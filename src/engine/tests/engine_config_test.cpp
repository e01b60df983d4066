// Which changes of a configuration restart a receiver's session and which reach it live, decided setting by
// setting.

#include "engine/engine_config.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvek::engine {
namespace {

using config::DeviceSelector;
using config::GainConfig;
using config::RadioConfig;

// Both switches sit beside the gain value, not inside it, so a test can change one while the gain
// stays automatic.
GainConfig rtl_gain(bool bias_t = false, bool direct_sampling = false) {
  GainConfig g;
  g.kind = GainConfig::RtlSdr{config::RtlGain{config::RtlGain::Auto{}}, bias_t, direct_sampling};
  return g;
}

// Both sides of a comparison start from this radio, so a row needs to state only what it changes.
// Some rows lean on the values here: the device kind row reuses serial 00000001, so that the kind
// is the only difference.
RadioConfig base_radio() {
  RadioConfig r;
  r.id = "r";
  r.label = "一号";
  r.device.kind = DeviceSelector::RtlSdr{"00000001"};
  r.center_hz = 158'000'000;
  r.sample_rate = 1'024'000;
  r.ppm = 0.0;
  r.gain = rtl_gain();
  r.preset = "p";
  r.monitored = {"d1"};
  return r;
}

using Change = std::function<void(RadioConfig&)>;

// Builds an edit that puts a whole device in place of the old one. The value is captured by copy
// because the edit runs later, in the row loop, after the argument is gone.
template <class Kind>
Change device(Kind k) {
  return [k](RadioConfig& r) { r.device.kind = k; };
}
// Replaces the whole gain, its kind and switches included, so a row for one value must repeat the
// rest unchanged.
Change gain(GainConfig g) {
  return [g](RadioConfig& r) { r.gain = g; };
}
// Leaves the radio as base_radio made it.
const Change kSame = [](RadioConfig&) {};

// A change restarts the session when it touches the device, the preset id, the centre, the rate,
// the ppm or a switch such as bias_t. Gain values within one kind, the monitored ids, automatic
// gain and the label do not.
TEST(RestartDecision, EachReceivingSettingOnItsOwn) {
  // Both sides can be edited because many settings exist only for one device or gain kind.
  // Changing a HackRf serial on the new side alone would compare it with the base RtlSdr and test
  // the kind instead.
  struct Row {
    const char* name;
    Change old_side;  // applied to the entry's radio
    Change new_side;  // applied to the new configuration's radio
    bool restarts;
  };
  const DeviceSelector::Soapy soapy{"rtlsdr", "s1", {{"a", "1"}}};
  const DeviceSelector::RtlTcp tcp{"10.0.0.1", 1234, true, false};
  const DeviceSelector::SpyServer spy{"10.0.0.2", 5555};
  // These gains are starting points for the rows below, each edited through a copy so that one row
  // cannot affect another.
  GainConfig hack;
  hack.kind = GainConfig::HackRf{false, 16, 20, false};
  GainConfig airspy;
  airspy.kind = GainConfig::Airspy{config::AirspyGain{5, 5, 5, false, false}, false};
  GainConfig soapy_gain;
  soapy_gain.kind = GainConfig::Soapy{false, {{"LNA", 10.0}}, false};
  GainConfig spy_gain;
  spy_gain.kind = GainConfig::SpyServer{3};
  GainConfig none;
  none.kind = GainConfig::None{};
  // Takes the gain by value, edits that copy and returns it, which leaves the shared starting gain
  // untouched for the next row.
  auto with = [](GainConfig g, const std::function<void(GainConfig&)>& f) {
    f(g);
    return g;
  };

  // Paths are compared by component, so a//b/ equals a/b, but a/../a/b does not, as .. is not
  // resolved. Ppm is compared as a number: NaN never equals NaN, so it restarts even when both
  // sides hold it, while -0.0 equals 0.0 and does not. Two absent preset ids count as equal, but
  // removing one is a change.
  const Row rows[] = {
      {"nothing changed", kSame, kSame, false},
      {"label", kSame, [](RadioConfig& r) { r.label = "二号"; }, false},
      {"device kind", kSame, device(DeviceSelector::HackRf{"00000001"}), true},
      {"rtl_sdr serial", kSame, device(DeviceSelector::RtlSdr{"00000002"}), true},
      {"hack_rf serial", device(DeviceSelector::HackRf{"a"}), device(DeviceSelector::HackRf{"b"}), true},
      {"airspy serial", device(DeviceSelector::Airspy{"a"}), device(DeviceSelector::Airspy{"b"}), true},
      {"airspy same serial", device(DeviceSelector::Airspy{"a"}), device(DeviceSelector::Airspy{"a"}), false},
      {"cu8 a/b against a//b/", device(DeviceSelector::Cu8{"a/b"}), device(DeviceSelector::Cu8{"a//b/"}), false},
      {"cu8 a/b against a/./b", device(DeviceSelector::Cu8{"a/b"}), device(DeviceSelector::Cu8{"a/./b"}), false},
      {"cu8 a/b against a/c", device(DeviceSelector::Cu8{"a/b"}), device(DeviceSelector::Cu8{"a/c"}), true},
      {"cu8 a/b against /a/b", device(DeviceSelector::Cu8{"a/b"}), device(DeviceSelector::Cu8{"/a/b"}), true},
      {"cu8 a/b against a/../a/b", device(DeviceSelector::Cu8{"a/b"}), device(DeviceSelector::Cu8{"a/../a/b"}), true},
      {"soapy same", device(soapy), device(soapy), false},
      {"soapy driver", device(soapy), device(DeviceSelector::Soapy{"hackrf", "s1", {{"a", "1"}}}), true},
      {"soapy serial", device(soapy), device(DeviceSelector::Soapy{"rtlsdr", "s2", {{"a", "1"}}}), true},
      {"soapy argument value", device(soapy), device(DeviceSelector::Soapy{"rtlsdr", "s1", {{"a", "2"}}}), true},
      {"soapy argument added", device(soapy),
       device(DeviceSelector::Soapy{"rtlsdr", "s1", {{"a", "1"}, {"b", "1"}}}), true},
      {"rtl_tcp same", device(tcp), device(tcp), false},
      {"rtl_tcp host", device(tcp), device(DeviceSelector::RtlTcp{"10.0.0.9", 1234, true, false}), true},
      {"rtl_tcp port", device(tcp), device(DeviceSelector::RtlTcp{"10.0.0.1", 1235, true, false}), true},
      {"rtl_tcp control", device(tcp), device(DeviceSelector::RtlTcp{"10.0.0.1", 1234, false, false}), true},
      {"rtl_tcp launch_driver", device(tcp), device(DeviceSelector::RtlTcp{"10.0.0.1", 1234, true, true}), true},
      {"spy_server host", device(spy), device(DeviceSelector::SpyServer{"10.0.0.3", 5555}), true},
      {"spy_server port", device(spy), device(DeviceSelector::SpyServer{"10.0.0.2", 5556}), true},
      {"preset id", kSame, [](RadioConfig& r) { r.preset = "q"; }, true},
      {"preset id removed", kSame, [](RadioConfig& r) { r.preset.reset(); }, true},
      {"neither has a preset id", [](RadioConfig& r) { r.preset.reset(); }, [](RadioConfig& r) { r.preset.reset(); },
       false},
      {"center", kSame, [](RadioConfig& r) { r.center_hz += 1; }, true},
      {"rate", kSame, [](RadioConfig& r) { r.sample_rate = 2'048'000; }, true},
      {"ppm", kSame, [](RadioConfig& r) { r.ppm = 0.5; }, true},
      {"ppm NaN on both sides", [](RadioConfig& r) { r.ppm = std::nan(""); },
       [](RadioConfig& r) { r.ppm = std::nan(""); }, true},
      {"ppm NaN before", [](RadioConfig& r) { r.ppm = std::nan(""); }, kSame, true},
      {"ppm -0 and 0", [](RadioConfig& r) { r.ppm = -0.0; }, kSame, false},
      {"rtl bias_t", kSame, gain(rtl_gain(true, false)), true},
      {"rtl direct_sampling", kSame, gain(rtl_gain(false, true)), true},
      {"gain kind", kSame, gain(none), true},
      {"rtl gain value", kSame,
       gain(GainConfig{GainConfig::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{30.0f}}, false, false}}), false},
      {"hack_rf values", gain(hack), gain(with(hack, [](GainConfig& g) {
         // All three values move, amp from off to on, lna from 16 to 24 and vga from 20 to 30,
         // while bias_t stays put. The next row flips just bias_t and restarts.
         auto& h = std::get<GainConfig::HackRf>(g.kind);
         h.amp = true;
         h.lna_db = 24;
         h.vga_db = 30;
       })),
       false},
      {"hack_rf bias_t", gain(hack),
       gain(with(hack, [](GainConfig& g) { std::get<GainConfig::HackRf>(g.kind).bias_t = true; })), true},
      {"airspy values and AGC", gain(airspy), gain(with(airspy, [](GainConfig& g) {
         // Replaces the inner gain as a whole, AGC flags included. The bias_t switch lies outside
         // it and so keeps its value.
         std::get<GainConfig::Airspy>(g.kind).gain = config::AirspyGain{9, 1, 2, true, true};
       })),
       false},
      {"airspy bias_t", gain(airspy),
       gain(with(airspy, [](GainConfig& g) { std::get<GainConfig::Airspy>(g.kind).bias_t = true; })), true},
      {"soapy elements and AGC", gain(soapy_gain), gain(with(soapy_gain, [](GainConfig& g) {
         // An element is changed and another added, which shows that even a different set of
         // element names can be applied without a restart.
         auto& s = std::get<GainConfig::Soapy>(g.kind);
         s.agc = true;
         s.elements = {{"LNA", 20.0}, {"VGA", 3.0}};
       })),
       false},
      {"soapy bias_t", gain(soapy_gain),
       gain(with(soapy_gain, [](GainConfig& g) { std::get<GainConfig::Soapy>(g.kind).bias_t = true; })), true},
      {"spy_server gain value", gain(spy_gain), gain(with(spy_gain, [](GainConfig& g) {
         // Going from 3 to 7 stays live because the kind is the same; the row after it changes the
         // kind to none and restarts.
         std::get<GainConfig::SpyServer>(g.kind).gain = 7;
       })),
       false},
      {"spy_server gain to none", gain(spy_gain), gain(none), true},
      {"monitored", kSame, [](RadioConfig& r) { r.monitored = {"d1", "v1"}; }, false},
      {"gain_auto", kSame, [](RadioConfig& r) { r.gain_auto = true; }, false},
  };
  // Both radios are built anew for each row, so no edit leaks into the next one.
  for (const Row& row : rows) {
    RadioConfig old = base_radio();
    row.old_side(old);
    RadioConfig next = base_radio();
    row.new_side(next);
    EXPECT_EQ(receiving_settings_differ(old, next), row.restarts) << row.name;
  }
}

// The preset id matches the one in base_radio, so the unedited pair resolves to this preset and
// its single channel. The table name is the one the tests pass as the set the session started
// with.
config::PresetList preset_list() {
  config::PresetList list;
  config::Preset p;
  p.id = "p";
  p.tables = "orv-std";
  config::Channel c;
  c.id = "d1";
  c.name = "データ";
  c.freq_hz = 158'125'000;
  p.channels = {c};
  list.presets.push_back(p);
  return list;
}

// The session keeps the channels and table set it started with, and these are compared with what
// the radio's preset holds now. A change to a channel's name, frequency, direction, kind, pair or
// group counts, and so does an added channel or another table set. The preset's own label does
// not.
TEST(RestartDecision, PresetContentsAgainstThoseTheSessionStartedWith) {
  const config::PresetList list = preset_list();
  // A separate copy, so the edits made to a list later cannot reach what the session is taken to
  // have started with.
  const std::vector<config::Channel> started = list.presets[0].channels;
  struct Row {
    const char* name;
    std::function<void(config::PresetList&)> edit;
    std::function<void(RadioConfig&)> radio;
    bool differs;
  };
  // Turns an edit of one channel into an edit of the list. It indexes the first preset and channel
  // directly, so it suits only a list that still has both.
  auto edit_channel = [](std::function<void(config::Channel&)> f) {
    return [f](config::PresetList& l) { f(l.presets[0].channels[0]); };
  };
  // The last three rows leave the radio with no preset to look up: it was deleted, the radio names
  // none, or it names one that is not in the list. Each counts as a difference, even where the
  // list itself is unchanged.
  const Row rows[] = {
      {"unchanged", [](config::PresetList&) {}, kSame, false},
      {"channel name", edit_channel([](config::Channel& c) { c.name = "別名"; }), kSame, true},
      {"channel frequency", edit_channel([](config::Channel& c) { c.freq_hz += 6250; }), kSame, true},
      {"channel direction", edit_channel([](config::Channel& c) { c.direction = config::Direction::Up; }), kSame, true},
      {"channel kind", edit_channel([](config::Channel& c) { c.kind = config::ChannelKind::Voice; }), kSame, true},
      {"channel pair", edit_channel([](config::Channel& c) { c.pair = "u1"; }), kSame, true},
      {"channel group", edit_channel([](config::Channel& c) { c.group = "駅"; }), kSame, true},
      {"channel added", [](config::PresetList& l) { l.presets[0].channels.push_back(l.presets[0].channels[0]); },
       kSame, true},
      {"table set", [](config::PresetList& l) { l.presets[0].tables = "other"; }, kSame, true},
      {"label only", [](config::PresetList& l) { l.presets[0].label = "新しい名前"; }, kSame, false},
      {"preset deleted", [](config::PresetList& l) { l.presets.clear(); }, kSame, true},
      {"radio without preset", [](config::PresetList&) {}, [](RadioConfig& r) { r.preset.reset(); }, true},
      {"radio names another preset", [](config::PresetList&) {}, [](RadioConfig& r) { r.preset = "q"; }, true},
  };
  for (const Row& row : rows) {
    // Edits go to a fresh copy of the list, because one row clears it entirely.
    config::PresetList edited = list;
    row.edit(edited);
    RadioConfig radio = base_radio();
    row.radio(radio);
    // The list is passed by pointer because it may be absent, which the check after the loop
    // covers with a null.
    EXPECT_EQ(preset_contents_differ(started, "orv-std", radio, &edited), row.differs) << row.name;
  }
  EXPECT_TRUE(preset_contents_differ(started, "orv-std", base_radio(), nullptr)) << "no preset list at all";
  EXPECT_TRUE(preset_contents_differ({}, "", base_radio(), &list)) << "a session that started without its preset";
}

// The folder, the write switches, the day boundary and IQ on voice count as differences. The tcp
// settings never do in these rows, whichever of them is changed.
TEST(RestartDecision, OutputSettingsThatEverySessionCopies) {
  struct Row {
    const char* name;
    std::function<void(config::OutputConfig&)> change;
    bool differs;
  };
  // Each row writes a fixed value, so it tests something only while that differs from the default.
  // If write_frames were off by default, for example, its row would change nothing and fail. The
  // folder rows use the same component comparison as same_path: a trailing separator or an inner
  // ./ makes no difference.
  const Row rows[] = {
      {"unchanged", [](config::OutputConfig&) {}, false},
      {"folder", [](config::OutputConfig& o) { o.dir = "/data/other"; }, true},
      {"folder with a trailing separator", [](config::OutputConfig& o) { o.dir = "/data/captures/"; }, false},
      {"folder with ./ inside", [](config::OutputConfig& o) { o.dir = "/data/./captures"; }, false},
      {"write_frames", [](config::OutputConfig& o) { o.write_frames = false; }, true},
      {"write_events", [](config::OutputConfig& o) { o.write_events = false; }, true},
      {"write_audio", [](config::OutputConfig& o) { o.write_audio = false; }, true},
      {"day_boundary_hour", [](config::OutputConfig& o) { o.day_boundary_hour = 4; }, true},
      {"iq_on_voice", [](config::OutputConfig& o) { o.iq_on_voice = true; }, true},
      {"tcp enabled", [](config::OutputConfig& o) { o.tcp.enabled = true; }, false},
      {"tcp host", [](config::OutputConfig& o) { o.tcp.host = "10.0.0.1"; }, false},
      {"tcp port", [](config::OutputConfig& o) { o.tcp.port = 1; }, false},
      {"tcp frames and events", [](config::OutputConfig& o) { o.tcp.frames = o.tcp.events = false; }, false},
  };
  config::OutputConfig old;
  // Set explicitly so that the folder rows have a known path to be equal to or differ from.
  old.dir = "/data/captures";
  for (const Row& row : rows) {
    config::OutputConfig next = old;
    row.change(next);
    EXPECT_EQ(output_settings_differ(old, next), row.differs) << row.name;
  }
}

// Empty and . components are ignored wherever they stand, so a//b/, a/./b and ./a/b all equal a/b.
// Case counts, a leading slash makes a path a different one, and extra leading slashes collapse
// into one. The .. component is kept as written: a/../b is not b, since resolving it by text alone
// could be wrong when a is a symbolic link.
TEST(SamePath, ComponentByComponent) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  };
  const Row rows[] = {
      {"a/b", "a/b", true},        {"a/b", "a//b/", true},   {"a/b", "a/./b", true},  {"./a/b", "a/b", true},
      {"a/b", "a/b/.", true},      {"", ".", true},          {"a/b", "a/B", false},   {"a/b", "/a/b", false},
      {"a/b", "a/b/c", false},     {"a/../b", "b", false},   {"//a", "/a", true},
  };
  for (const Row& row : rows) EXPECT_EQ(same_path(row.a, row.b), row.same) << row.a << " | " << row.b;
}

// Builds the commands that bring a running session to the new configuration without a restart. The
// order is fixed, and a setting that did not change sends nothing.
TEST(LiveChanges, MonitoredThenGainThenAutomaticGainEachOnlyWhenItDiffers) {
  // Reduces each command to the position of its alternative in the variant, so a whole list can be
  // compared in one check.
  auto kinds = [](const std::vector<SessionCommand>& cs) {
    std::vector<std::size_t> out;
    for (const SessionCommand& c : cs) out.push_back(c.kind.index());
    return out;
  };
  // These are positions in the command variant, so reordering its alternatives means changing them
  // too.
  constexpr std::size_t kMon = 0, kGain = 1, kAuto = 2;
  const RadioConfig old = base_radio();
  RadioConfig next = old;
  EXPECT_TRUE(live_changes(old, next).empty());

  next.monitored = {"d1", "v1"};
  // Stays with the same gain kind and switches and moves only from automatic to 30 dB, the sort of
  // change the restart test above lets through as live.
  next.gain = GainConfig{GainConfig::RtlSdr{config::RtlGain{config::RtlGain::ManualDb{30.0f}}, false, false}};
  next.gain_auto = true;
  const auto all = live_changes(old, next);
  // This has to be an assertion that ends the test, because the lines below index three commands
  // and would read past the end of a shorter list.
  ASSERT_EQ(kinds(all), (std::vector<std::size_t>{kMon, kGain, kAuto}));
  // The command carries the full new list, d1 included, not just the added v1.
  EXPECT_EQ(std::get<SessionCommand::SetMonitored>(all[0].kind).channel_ids, next.monitored);
  EXPECT_EQ(std::get<SessionCommand::SetGain>(all[1].kind).gain, next.gain);
  EXPECT_TRUE(std::get<SessionCommand::SetGainAuto>(all[2].kind).on);

  // The same ids in another order are another list; each part alone sends only its command.
  RadioConfig reordered = old;
  // Compared with d1, v1 this holds the same ids, yet it still sends a command, because the lists
  // are compared in order and not as sets.
  reordered.monitored = {"v1", "d1"};
  RadioConfig from = old;
  from.monitored = {"d1", "v1"};
  EXPECT_EQ(kinds(live_changes(from, reordered)), (std::vector<std::size_t>{kMon}));
  RadioConfig only_gain = old;
  // Copied from the full change above, so the single command comes from the same gain edit without
  // the other two.
  only_gain.gain = next.gain;
  EXPECT_EQ(kinds(live_changes(old, only_gain)), (std::vector<std::size_t>{kGain}));
  RadioConfig only_auto = old;
  only_auto.gain_auto = true;
  EXPECT_EQ(kinds(live_changes(old, only_auto)), (std::vector<std::size_t>{kAuto}));
  RadioConfig only_label = old;
  // A label needs neither a restart nor a command, so a change of it alone leaves the running
  // session undisturbed.
  only_label.label = "別";
  EXPECT_TRUE(live_changes(old, only_label).empty());
}

}  // namespace
}  // namespace orvek::engine
