// Applying configurations and patches to an engine whose sessions run on a stand-in source and decode thread:
// which sessions restart, which commands reach the running ones, and what the TCP sink does with every apply.
//
// The decode thread and the reader's gain stage note what reached them. After each step the test sends each
// running session a marker on both of its command channels and waits for the markers; the channels keep their
// order, so everything sent before has arrived by then.

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_paths.h"
#include "base/log.h"
#include "config/config_check.h"
#include "engine/engine.h"
#include "engine/tests/table_registry.h"
#include "engine/tests/tcp_sink_fixture.h"

namespace orvek::engine {
namespace {

using namespace std::chrono_literals;
using config::AppConfig;
using config::GainConfig;
using config::RadioConfig;
using testing::sink_config;
using testing::StatusWatch;

// No preset in these tests has a channel with this id, so a "monitored #marker" note can only come
// from Rig::sync() and is never confused with a list a test set itself.
constexpr std::string_view kMarkerChannel = "#marker";
// Sent as a SpyServer gain. The radios here are configured with RTL-SDR gains or none, so the
// reader note "gain spy 424242" is unique to sync().
constexpr std::uint32_t kMarkerGain = 424'242;

// What the sessions' threads saw, per radio.
struct Seen {
  // Guards every field below. The session threads write them while the test body reads, so a test
  // that touches a field directly takes this lock first, unless it runs inside a wait() predicate,
  // which already holds it.
  std::mutex mutex;
  std::condition_variable changed;
  // Counted by the decode thread itself as it begins, so a radio whose source could not be opened
  // stays at 0.
  std::map<std::string, int> starts;
  std::map<std::string, std::vector<std::string>> decode;  // "monitored d1,v1"
  std::map<std::string, std::vector<std::string>> reader;  // "gain {json}", "auto true"
  std::map<std::string, std::vector<std::string>> start_gains;  // the gain kind each start was given
  std::vector<std::string> order;  // "start r", "stop r" across all radios
  // When set, a decode thread told to stop waits until this many were told, and notes whether they all were.
  int expect_stops = 0;
  // Counts across all radios and is never reset. Once it has reached expect_stops, sessions that
  // stop later, such as those ended by the Rig's destructor, pass the wait at once.
  int stops = 0;
  std::vector<bool> saw_all_stops;

  // The predicate runs with the mutex held: it reads the fields directly and must not call
  // Rig::starts(), decode() or reader(), which would lock the same non-recursive mutex again. The
  // result is false after 20 s, so an engine that never delivers fails the test instead of hanging
  // it.
  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return pred(); });
  }
  // Takes the map rather than the radio's list because operator[] may insert, and that too has to
  // happen under the lock.
  void note(std::map<std::string, std::vector<std::string>>& to, const std::string& id, std::string what) {
    std::lock_guard lock(mutex);
    to[id].push_back(std::move(what));
    changed.notify_all();
  }
};

// Flattens a gain into one comparable line. The two switches are always printed for an RTL-SDR, so
// a change of bias_t alone still gives a different text: rtl(12.5f) becomes "rtl 12.5 bias_t=false
// ds=false".
std::string gain_text(const GainConfig& g) {
  if (const auto* r = std::get_if<GainConfig::RtlSdr>(&g.kind)) {
    // fmt prints the shortest text that reads back as the same float, which is why the expected
    // strings can say 20.7 for 20.7f and 30 for 30.0f.
    std::string mode = std::holds_alternative<config::RtlGain::Auto>(r->gain.mode)
                           ? "auto"
                           : fmt::format("{}", std::get<config::RtlGain::ManualDb>(r->gain.mode).db);
    return fmt::format("rtl {} bias_t={} ds={}", mode, r->bias_t, r->direct_sampling);
  }
  if (const auto* s = std::get_if<GainConfig::SpyServer>(&g.kind)) return fmt::format("spy {}", s->gain);
  if (std::holds_alternative<GainConfig::None>(g.kind)) return "none";
  // Kinds without their own text show their variant index, so an unexpected one is still visible
  // in a failure message.
  return fmt::format("kind {}", g.kind.index());
}

// A live receiver: a short block every millisecond until the stop flag is set; a radio labelled "broken" fails
// its first read.
class TickSource final : public sdr::IqSource {
 public:
  explicit TickSource(bool broken) : broken_(broken) {}
  sdr::IoResult<std::size_t> read_chunk(sdr::IqBlock& block) override {
    // Tested before the stop flag, so a broken radio reports a device error on its first read and
    // never an interruption.
    if (broken_) return std::unexpected(sdr::IoError{sdr::IoErrorKind::other, "受信機が外れた"});
    // The flag is empty until set_stop_flag() is called, hence the null test. It is looked at on
    // each read, so a stop is noticed after about one millisecond of sleep.
    if (stop_ && stop_->load()) return std::unexpected(sdr::IoError{sdr::IoErrorKind::interrupted, "止めた"});
    // Paces the reader thread so that it does not spin. 64 samples a millisecond is far below the
    // 1,024 that the reported rate would bring.
    std::this_thread::sleep_for(1ms);
    block.assign(64, sdr::Iq{0.0f, 0.0f});
    return block.size();
  }
  // Fixed whatever the radio asks for: in the "rate" row the configuration says 2,048,000 and this
  // still answers 1,024,000. The tests look at restarts and commands, not at the signal.
  double sample_rate_hz() const override { return 1'024'000.0; }
  double center_freq_hz() const override { return 158e6; }
  std::uint64_t dropped_total() const override { return 0; }
  void set_stop_flag(sdr::StopFlag flag) override { stop_ = std::move(flag); }
  sdr::SourceCounters counters() const override { return {}; }
  sdr::GainSteps gain_steps() const override { return {}; }

 private:
  bool broken_;
  sdr::StopFlag stop_;
};

// Stands where the real gain stage would be. It writes down each command and leaves the source
// alone, so the notes show exactly what the engine sent to the reader.
class NotingGainStage final : public ReaderGainStage {
 public:
  NotingGainStage(std::shared_ptr<Seen> seen, std::string id) : seen_(std::move(seen)), id_(std::move(id)) {}
  // Whatever is not SetGain is read as SetAuto. std::get throws if ReaderCommand ever carries a
  // third kind, so a new command needs its own branch here.
  std::optional<std::string> command(const ReaderCommand& c, sdr::IqSource&) override {
    if (const auto* g = std::get_if<ReaderCommand::SetGain>(&c.kind))
      seen_->note(seen_->reader, id_, "gain " + gain_text(g->gain));
    else
      seen_->note(seen_->reader, id_, fmt::format("auto {}", std::get<ReaderCommand::SetAuto>(c.kind).on));
    return std::nullopt;
  }
  // Blocks leave no note, which keeps the reader list down to commands; the tests compare that
  // list as a whole.
  std::optional<std::string> block(std::span<const sdr::Iq>, const CounterGrowth&, const sdr::SourceCounters&,
                                   sdr::IqSource&) override {
    return std::nullopt;
  }

 private:
  std::shared_ptr<Seen> seen_;
  std::string id_;
};

// Each lambda that takes notes holds its own shared_ptr to Seen, so the record outlives whichever
// of the Rig and the session threads goes first.
EngineSeams seams_for(std::shared_ptr<Seen> seen) {
  EngineSeams seams;
  seams.open_source = [](const RadioConfig& r) -> sdr::IoResult<std::unique_ptr<sdr::IqSource>> {
    // The label selects the behaviour. This one fails before any session exists, so neither the
    // stages nor the decode thread below run for it; "broken" opens normally and fails later, in
    // the reader.
    if (r.label == "unopenable") return std::unexpected(sdr::IoError{sdr::IoErrorKind::not_found, "見つからない"});
    return std::make_unique<TickSource>(r.label == "broken");
  };
  // Runs once per session start, which makes it the place to record the gain a new session begins
  // with, as opposed to a gain sent to it later.
  seams.session.reader_stages = [seen](const RadioConfig& r, sdr::IqSource&, const SessionShared&, IqRecorderSetup) {
    {
      std::lock_guard lock(seen->mutex);
      seen->start_gains[r.id].push_back(gain_text(r.gain));
    }
    return ReaderStages{std::make_unique<NotingGainStage>(seen, r.id), std::make_unique<NoIqStage>()};
  };
  // Body of the decode thread: note the start, record monitored lists until told to stop, then
  // note the stop. Other commands are taken from the channel and ignored.
  seams.session.decode = [seen](DecodeThreadSetup s) {
    const std::string id = s.radio_id;
    {
      std::lock_guard lock(seen->mutex);
      ++seen->starts[id];
      seen->order.push_back("start " + id);
      seen->changed.notify_all();
    }
    for (;;) {
      // An empty result ends the loop just as Stop does, so the thread also finishes when its
      // command channel gives nothing more.
      auto c = s.commands.recv();
      if (!c) break;
      if (const auto* m = std::get_if<SessionCommand::SetMonitored>(&c->kind)) {
        seen->note(seen->decode, id, fmt::format("monitored {}", fmt::join(m->channel_ids, ",")));
        continue;
      }
      if (std::holds_alternative<SessionCommand::Stop>(c->kind)) break;
    }
    // A unique_lock, because the wait below has to release the mutex while it sleeps; otherwise
    // the other decode threads could not count their own stop.
    std::unique_lock lock(seen->mutex);
    seen->order.push_back("stop " + id);
    ++seen->stops;
    seen->changed.notify_all();
    // Detects an engine that stops sessions one by one. If it waited for this thread before
    // telling the next, the count would stay short, the wait would run out after 20 s and false
    // would be recorded. With expect_stops at 0 the thread ends without waiting.
    if (seen->expect_stops > 0)
      seen->saw_all_stops.push_back(
          seen->changed.wait_for(lock, 20s, [&] { return seen->stops >= seen->expect_stops; }));
  };
  return seams;
}

// Builds presets "p" and "q" with the same two channels, a data channel d1 and a voice channel v1.
// A different argument changes the contents of p while both ids and all of q stay equal.
std::shared_ptr<const config::PresetList> presets(std::string d1_name = "データ") {
  auto list = std::make_shared<config::PresetList>();
  for (const char* id : {"p", "q"}) {
    config::Preset p;
    p.id = id;
    p.label = id;
    p.tables = "orv-std";
    config::Channel d1;
    d1.id = "d1";
    d1.name = d1_name;
    d1.freq_hz = 158'125'000;
    // Starts as a copy of d1; id, name, kind and frequency are then replaced, so a field added to
    // d1 above this line reaches v1 as well.
    config::Channel v1 = d1;
    v1.id = "v1";
    v1.name = "音声";
    v1.kind = config::ChannelKind::Voice;
    v1.freq_hz = 158'200'000;
    p.channels = {d1, v1};
    list->presets.push_back(p);
    d1_name = "データ";  // only p's channel is renamed
  }
  return list;
}

// Without a dB value the mode keeps its default, which gain_text() prints as "auto". The switches
// are separate from the mode, so a test can change one and leave the other alone.
GainConfig rtl(std::optional<float> db = std::nullopt, bool bias_t = false, bool direct_sampling = false) {
  GainConfig g;
  config::RtlGain mode;
  if (db) mode.mode = config::RtlGain::ManualDb{*db};
  g.kind = GainConfig::RtlSdr{mode, bias_t, direct_sampling};
  return g;
}

// A valid radio that the tests then alter. Every radio gets the same serial, so "old" and "new" in
// the removal test name the same device.
RadioConfig radio(std::string id, std::string preset = "p") {
  RadioConfig r;
  r.id = std::move(id);
  r.label = "受信機";
  r.device.kind = config::DeviceSelector::RtlSdr{"00000001"};
  // With a rate of 1,024,000 the band reaches 512 kHz to each side. d1 lies 125 kHz and v1 200 kHz
  // above the centre, and both stay inside when a test moves the centre to 158,050,000.
  r.center_hz = 158'000'000;
  r.sample_rate = 1'024'000;
  r.gain = rtl();
  r.preset = std::move(preset);
  r.monitored = {"d1"};
  return r;
}

AppConfig config_of(std::vector<RadioConfig> radios) {
  AppConfig c;
  c.radios = std::move(radios);
  c.output.dir = "/tmp/orvek-apply-test-captures";
  return c;
}

// One engine on the noting seams, together with receivers for what it publishes. A test calls
// apply(), which ends in sync(), and then compares the recorded lists.
struct Rig {
  // Only the TCP seams are taken from `extra`. Its source and session seams are ignored, since the
  // Rig depends on the noting ones.
  explicit Rig(EngineSeams extra = {}) {
    testing::registry_set();
    EngineSeams seams = seams_for(seen);
    seams.tcp = extra.tcp;
    engine = std::make_unique<Engine>(events, presets(), nullptr, std::make_shared<ConstellationWatch>(),
                                      std::move(seams));
  }
  // The engine was built on `events`, so it goes while the sender and its receivers still exist.
  // It is also the last member, and moving it above them would not change this as long as the
  // reset stays.
  ~Rig() { engine.reset(); }

  // A failed ASSERT here returns from this helper only. The failure is recorded, but the calling
  // test carries on with its next line.
  void apply(const AppConfig& c) {
    auto r = engine->apply_config(c);
    ASSERT_TRUE(r) << "refused";
    sync();
  }
  // Waits until every running session has taken everything sent to it so far; then forgets the markers.
  void sync() {
    for (const RadioStateEntry& s : engine->states()) {
      const RadioSession* e = engine->entry(s.radio_id);
      // A radio that could not start has an entry but no running session, so there is nobody to
      // answer a marker.
      if (!e->running) continue;
      // Both markers go straight to the session, past the engine, so the stored configuration does
      // not pick up the marker channel or gain.
      e->running->send(SessionCommand{SessionCommand::SetMonitored{{std::string(kMarkerChannel)}}});
      e->running->send(SessionCommand{SessionCommand::SetGain{GainConfig{GainConfig::SpyServer{kMarkerGain}}}});
      const std::string id = s.radio_id;
      const std::string decode_marker = fmt::format("monitored {}", kMarkerChannel);
      const std::string reader_marker = fmt::format("gain spy {}", kMarkerGain);
      // A broken session's reader has ended: only its decode thread answers.
      const bool reader_alive = !std::holds_alternative<RadioState::Error>(s.state.kind);
      ASSERT_TRUE(seen->wait([&] {
        auto has = [&](std::vector<std::string>& v, const std::string& m) {
          return std::find(v.begin(), v.end(), m) != v.end();
        };
        return has(seen->decode[id], decode_marker) && (!reader_alive || has(seen->reader[id], reader_marker));
      })) << id;
      // Locked only after wait() has returned, as wait() takes the same mutex. With the markers
      // erased, an empty list means that the engine sent nothing.
      std::lock_guard lock(seen->mutex);
      std::erase(seen->decode[id], decode_marker);
      std::erase(seen->reader[id], reader_marker);
    }
  }
  // An unknown id reads as 0, because operator[] inserts a zero entry for it.
  int starts(const std::string& id) {
    std::lock_guard lock(seen->mutex);
    return seen->starts[id];
  }
  // Returns a copy, since the decode thread may append to the list as soon as the lock is
  // released.
  std::vector<std::string> decode(const std::string& id) {
    std::lock_guard lock(seen->mutex);
    return seen->decode[id];
  }
  std::vector<std::string> reader(const std::string& id) {
    std::lock_guard lock(seen->mutex);
    return seen->reader[id];
  }
  // Drains the receiver: events of other types are thrown away, and a second call sees only what
  // was published after the first.
  std::vector<RadioStatusEvent> statuses() {
    std::vector<RadioStatusEvent> out;
    while (auto e = status_watch.try_recv())
      if (const auto* r = std::get_if<RadioStatusEvent>(e->get())) out.push_back(*r);
    return out;
  }

  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Declared ahead of its receivers and the engine, because members are initialised in this order.
  // Both receivers therefore exist before the engine is created and miss none of its events.
  EngineEventSender events{4096};
  EngineEventSender::Receiver status_watch = events.subscribe();
  StatusWatch tcp_watch{events};
  std::unique_ptr<Engine> engine;
};

// ---- restarts and live changes ----

TEST(ApplyConfig, EachChangeRestartsTheSessionOrReachesItAsItsCommands) {
  using Change = std::function<void(AppConfig&)>;
  // Wraps an edit of the first radio as an edit of the whole configuration. `f` is captured by
  // copy because the parameter is gone by the time the row is run.
  auto on_radio = [](std::function<void(RadioConfig&)> f) { return [f](AppConfig& c) { f(c.radios[0]); }; };
  // For a row that restarts, both lists are empty: the new session gets the change through its
  // start, and a command on top of that would be an error.
  struct Row {
    const char* name;
    Change change;
    bool restarts;
    std::vector<std::string> decode;  // what the kept session's decode thread was sent
    std::vector<std::string> reader;  // and its reader
  };
  // The line runs through the gain itself. Another dB value, rtl(30.0f), goes to the running
  // reader as a command, while another kind or a flipped bias_t or direct_sampling needs a new
  // session.
  const Row rows[] = {
      {"nothing", [](AppConfig&) {}, false, {}, {}},
      {"label", on_radio([](RadioConfig& r) { r.label = "別の名前"; }), false, {}, {}},
      {"device kind", on_radio([](RadioConfig& r) { r.device.kind = config::DeviceSelector::Airspy{"00000001"}; }),
       true, {}, {}},
      {"serial", on_radio([](RadioConfig& r) { r.device.kind = config::DeviceSelector::RtlSdr{"00000002"}; }), true,
       {}, {}},
      {"preset id", on_radio([](RadioConfig& r) { r.preset = "q"; }), true, {}, {}},
      {"centre", on_radio([](RadioConfig& r) { r.center_hz = 158'050'000; }), true, {}, {}},
      {"rate", on_radio([](RadioConfig& r) { r.sample_rate = 2'048'000; }), true, {}, {}},
      {"ppm", on_radio([](RadioConfig& r) { r.ppm = -2.5; }), true, {}, {}},
      {"bias_t", on_radio([](RadioConfig& r) { r.gain = rtl(std::nullopt, true); }), true, {}, {}},
      {"direct_sampling", on_radio([](RadioConfig& r) { r.gain = rtl(std::nullopt, false, true); }), true, {}, {}},
      {"gain kind", on_radio([](RadioConfig& r) { r.gain = GainConfig{GainConfig::None{}}; }), true, {}, {}},
      {"output folder", [](AppConfig& c) { c.output.dir = "/tmp/orvek-apply-test-elsewhere"; }, true, {}, {}},
      {"output folder spelled otherwise", [](AppConfig& c) { c.output.dir = "/tmp//orvek-apply-test-captures/"; },
       false, {}, {}},
      {"write_frames", [](AppConfig& c) { c.output.write_frames = false; }, true, {}, {}},
      {"write_events", [](AppConfig& c) { c.output.write_events = false; }, true, {}, {}},
      {"write_audio", [](AppConfig& c) { c.output.write_audio = false; }, true, {}, {}},
      {"day_boundary_hour", [](AppConfig& c) { c.output.day_boundary_hour = 5; }, true, {}, {}},
      {"iq_on_voice", [](AppConfig& c) { c.output.iq_on_voice = true; }, true, {}, {}},
      {"display", [](AppConfig& c) { c.display.show_frames = false; }, false, {}, {}},
      {"monitored", on_radio([](RadioConfig& r) { r.monitored = {"d1", "v1"}; }), false, {"monitored d1,v1"}, {}},
      {"gain value", on_radio([](RadioConfig& r) { r.gain = rtl(30.0f); }), false, {}, {"gain rtl 30 bias_t=false ds=false"}},
      {"gain_auto", on_radio([](RadioConfig& r) { r.gain_auto = true; }), false, {}, {"auto true"}},
      {"all three live", on_radio([](RadioConfig& r) {
         r.monitored = {"v1"};
         r.gain = rtl(12.5f);
         r.gain_auto = true;
       }),
       false, {"monitored v1"}, {"gain rtl 12.5 bias_t=false ds=false", "auto true"}},
  };
  for (const Row& row : rows) {
    // A fresh engine for each row, so the count starts from 1 and no command of an earlier row is
    // left in the lists.
    Rig rig;
    const AppConfig before = config_of({radio("r")});
    rig.apply(before);
    ASSERT_EQ(rig.starts("r"), 1) << row.name;
    AppConfig after = before;
    row.change(after);
    rig.apply(after);
    EXPECT_EQ(rig.starts("r"), row.restarts ? 2 : 1) << row.name;
    EXPECT_EQ(rig.decode("r"), row.decode) << row.name;
    EXPECT_EQ(rig.reader("r"), row.reader) << row.name;
    // Checked for every row, including those that concern no session, such as "display": a change
    // that restarts and sends nothing must still be stored.
    EXPECT_EQ(rig.engine->config(), after) << row.name;
    EXPECT_EQ(rig.engine->entry("r")->config, after.radios[0]) << row.name;
  }
}

TEST(ApplyConfig, TheSameConfigurationTwiceRestartsNothingAndSendsNothing) {
  Rig rig;
  const AppConfig c = config_of({radio("a"), radio("b", "q")});
  rig.apply(c);
  rig.apply(c);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(rig.starts(id), 1) << id;
    EXPECT_TRUE(rig.decode(id).empty()) << id;
    EXPECT_TRUE(rig.reader(id).empty()) << id;
  }
}

// The same configuration is applied both times, so only the contents of the preset can tell the
// two radios apart; comparing preset ids would find no difference.
TEST(ApplyConfig, AnEditedPresetRestartsOnlyTheRadiosThatUseIt) {
  Rig rig;
  const AppConfig c = config_of({radio("uses-p", "p"), radio("uses-q", "q")});
  rig.apply(c);
  rig.engine->set_presets(presets("改名したデータ"));
  rig.apply(c);
  EXPECT_EQ(rig.starts("uses-p"), 2);
  EXPECT_EQ(rig.starts("uses-q"), 1);
  EXPECT_EQ(rig.engine->entry("uses-p")->channels[0].name, "改名したデータ") << "the restart took the new contents";
}

TEST(ApplyConfig, ASessionInErrorIsRestartedEvenWhenNothingChanged) {
  Rig rig;
  RadioConfig broken = radio("x");
  broken.label = "broken";
  const AppConfig c = config_of({broken});
  // Applied directly and not through Rig::apply(). Its sync() could still see the session as
  // healthy just before the read fails, and would then wait for a marker from a reader that has
  // ended.
  ASSERT_TRUE(rig.engine->apply_config(c));
  // The reader's failed read takes the running session to error.
  ASSERT_TRUE(rig.seen->wait([&] {
    return std::holds_alternative<RadioState::Error>(rig.engine->states()[0].state.kind);
  }));
  // The restarted session fails the same way: its start is what counts here.
  ASSERT_TRUE(rig.engine->apply_config(c));
  // The start is counted on the decode thread, possibly after apply_config() has returned, so it
  // is waited for. The predicate reads `starts` directly because the mutex is already held.
  EXPECT_TRUE(rig.seen->wait([&] { return rig.seen->starts["x"] == 2; }));
}

// Each apply tries to open the source again and publishes one Error status with the reason, hence
// two errors. The apply itself succeeds even though its radio does not start.
TEST(ApplyConfig, ARadioThatCouldNotStartIsStartedAgainByTheNextApply) {
  Rig rig;
  RadioConfig r = radio("x");
  r.label = "unopenable";
  const AppConfig c = config_of({r});
  ASSERT_TRUE(rig.engine->apply_config(c));
  ASSERT_TRUE(rig.engine->apply_config(c));
  int errors = 0;
  for (const RadioStatusEvent& s : rig.statuses())
    errors += s.state == RadioState{RadioState::Error{"見つからない"}};
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(rig.starts("x"), 0);
}

TEST(ApplyConfig, ARemovedRadioIsStoppedAndGoneBeforeTheAddedOneStarts) {
  Rig rig;
  rig.apply(config_of({radio("old")}));
  rig.apply(config_of({radio("new")}));
  EXPECT_EQ(rig.engine->entry("old"), nullptr);
  ASSERT_EQ(rig.engine->states().size(), 1u);
  EXPECT_EQ(rig.engine->states()[0].radio_id, "new");
  std::lock_guard lock(rig.seen->mutex);
  // The exact order matters because both radios name the same serial: the old session has to leave
  // its loop before the new one begins.
  EXPECT_EQ(rig.seen->order, (std::vector<std::string>{"start old", "stop old", "start new"}));
}

TEST(ApplyConfig, EverySessionThatStopsIsToldBeforeAnyIsWaitedFor) {
  Rig rig;
  rig.apply(config_of({radio("gone"), radio("moved"), radio("kept")}));
  {
    std::lock_guard lock(rig.seen->mutex);
    // Set between the two applies and under the lock, so that only the stops caused by the second
    // apply wait for each other.
    rig.seen->expect_stops = 2;
  }
  // "gone" is removed and "moved" restarts: each decode thread, once told, waits until both were told.
  AppConfig next = config_of({radio("moved"), radio("kept")});
  // Index 0 is "moved" here, since "gone" has been left out of the new list.
  next.radios[0].center_hz = 158'050'000;
  rig.apply(next);
  std::lock_guard lock(rig.seen->mutex);
  EXPECT_EQ(rig.seen->saw_all_stops, (std::vector<bool>{true, true}));
  EXPECT_EQ(rig.seen->starts["kept"], 1);
  EXPECT_EQ(rig.seen->starts["moved"], 2);
}

TEST(ApplyConfig, ARefusedConfigurationComesBackAsTheCheckListsItAndTouchesNothing) {
  auto held = std::make_shared<TcpSinkSeams>(*system_tcp_sink_seams());
  // The sender's body is dropped and an empty thread returned, so nothing ever connects to the
  // port and no connection status can appear. A status seen below could only come from stopping
  // the sink.
  held->spawn = [](std::string_view, std::move_only_function<void()>) { return spawn_thread("held", [] {}); };
  EngineSeams extra;
  extra.tcp = held;
  Rig rig(extra);
  AppConfig good = config_of({radio("r")});
  good.output.tcp = sink_config("127.0.0.1", 9);
  rig.apply(good);
  const std::uint64_t generation = rig.engine->tcp_sender()->generation;

  AppConfig bad = good;
  // Three separate changes, so the comparison covers a list of errors: an hour past 23, a preset
  // that does not exist and a centre 12 MHz away from the channels.
  bad.output.day_boundary_hour = 24;
  bad.radios[0].preset = "deleted";
  bad.radios[0].center_hz = 170'000'000;
  const auto expected = config::validate_config(bad, presets()->presets);
  // Also protects the comparison below, as error() may not be called on an expected that holds a
  // value.
  ASSERT_FALSE(expected);
  const auto refused = rig.engine->apply_config(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), expected.error());
  // Lets the session catch up first, so a restart that should not have happened would already be
  // counted.
  rig.sync();
  EXPECT_EQ(rig.starts("r"), 1);
  EXPECT_EQ(rig.engine->config(), good);
  EXPECT_EQ(rig.engine->tcp_sender()->generation, generation) << "the sink runs on";
  EXPECT_FALSE(rig.tcp_watch.poll()) << "no status: the sink was not stopped";
}

// ---- patches ----

TEST(ApplyPatch, LiveChangesAreSentAndStoredAndAnUnknownRadioIsIgnored) {
  Rig rig;
  rig.apply(config_of({radio("r")}));
  rig.engine->apply_patch("r", ApplyPatch{std::vector<std::string>{"v1"}, rtl(20.7f), true});
  // The ignored patch must not create anything either: the last two checks find no entry for the
  // id and still one radio in the configuration.
  rig.engine->apply_patch("nobody", ApplyPatch{std::vector<std::string>{"x"}, rtl(1.0f), false});
  rig.sync();
  EXPECT_EQ(rig.starts("r"), 1);
  EXPECT_EQ(rig.decode("r"), (std::vector<std::string>{"monitored v1"}));
  EXPECT_EQ(rig.reader("r"), (std::vector<std::string>{"gain rtl 20.7 bias_t=false ds=false", "auto true"}));
  const RadioConfig& stored = rig.engine->config().radios[0];
  EXPECT_EQ(stored.monitored, (std::vector<std::string>{"v1"}));
  EXPECT_EQ(stored.gain, rtl(20.7f));
  EXPECT_TRUE(stored.gain_auto);
  EXPECT_EQ(rig.engine->entry("r")->config, stored);
  EXPECT_EQ(rig.engine->entry("nobody"), nullptr);
  EXPECT_EQ(rig.engine->config().radios.size(), 1u);
}

TEST(ApplyPatch, AGainOfAnotherKindOrWithOtherSwitchesRestartsTheRunningSession) {
  // Regression: such a gain was sent to the reader, which cannot apply it to the open device, and stored, so the
  // next apply found it unchanged and the device kept its old setting while the settings showed the new one.
  struct Row {
    const char* name;
    GainConfig gain;
    std::string started_with;
  };
  const Row rows[] = {
      {"gain kind", GainConfig{GainConfig::None{}}, "none"},
      {"bias_t", rtl(std::nullopt, true), "rtl auto bias_t=true ds=false"},
      {"direct_sampling", rtl(30.0f, false, true), "rtl 30 bias_t=false ds=true"},
  };
  for (const Row& row : rows) {
    Rig rig;
    rig.apply(config_of({radio("r")}));
    // The list and the automatic switch travel in the same patch as the gain that forces the
    // restart. They too must reach the new session through its start and not as commands to either
    // session.
    rig.engine->apply_patch("r", ApplyPatch{std::vector<std::string>{"v1"}, row.gain, true});
    rig.sync();
    EXPECT_EQ(rig.starts("r"), 2) << row.name;
    EXPECT_TRUE(rig.reader("r").empty()) << row.name << ": nothing sent, the new session starts with it";
    EXPECT_TRUE(rig.decode("r").empty()) << row.name;
    std::lock_guard lock(rig.seen->mutex);
    // The first element is the original "rtl auto bias_t=false ds=false"; the last is what the
    // restarted session was given.
    EXPECT_EQ(rig.seen->start_gains["r"].back(), row.started_with) << row.name;
    EXPECT_EQ(rig.engine->entry("r")->config.monitored, (std::vector<std::string>{"v1"})) << row.name;
    EXPECT_TRUE(rig.engine->config().radios[0].gain_auto) << row.name;
  }
}

TEST(ApplyPatch, AStoppedRadioOnlyStoresThePatchAndItsNextStartUsesIt) {
  Rig rig;
  RadioConfig r = radio("r");
  r.label = "unopenable";
  ASSERT_TRUE(rig.engine->apply_config(config_of({r})));
  // The failed start leaves an entry without a session, which is the state this test needs.
  ASSERT_FALSE(rig.engine->entry("r")->running);
  rig.engine->apply_patch("r", ApplyPatch{std::nullopt, GainConfig{GainConfig::None{}}, true});
  EXPECT_EQ(rig.starts("r"), 0) << "a gain of another kind restarts only a running session";
  EXPECT_TRUE(rig.engine->config().radios[0].gain_auto);
  EXPECT_EQ(rig.engine->entry("r")->config.gain, GainConfig{GainConfig::None{}});
}

// ---- the TCP sink through the engine ----

// The sender's body is kept unrun, so its queue fills as a stuck peer's would. The kept bodies hold the sink,
// which holds these seams: they are dropped when the test ends, after the engine, or the two would keep each
// other alive.
struct HeldSender {
  std::shared_ptr<std::vector<std::move_only_function<void()>>> bodies =
      std::make_shared<std::vector<std::move_only_function<void()>>>();
  // A copy of the system seams in which only the thread start is replaced.
  std::shared_ptr<TcpSinkSeams> seams = std::make_shared<TcpSinkSeams>(*system_tcp_sink_seams());

  HeldSender() {
    seams->spawn = [bodies = bodies](std::string_view, std::move_only_function<void()> body) {
      bodies->push_back(std::move(body));
      // A real thread that ends at once, so the engine has something to join while the body stays
      // unrun in the list.
      return spawn_thread("held", [] {});
    };
  }
  ~HeldSender() { bodies->clear(); }
};

TEST(ApplyConfigTcp, EveryApplyStopsTheSinkWithOneFinalStatusAndStartsTheNextGeneration) {
  // Declared before the Rig and therefore destroyed after it, which gives the order described at
  // HeldSender.
  HeldSender held;
  EngineSeams extra;
  extra.tcp = held.seams;
  Rig rig(extra);
  AppConfig c = config_of({radio("r")});
  c.output.tcp = sink_config("127.0.0.1", 35263);
  rig.apply(c);
  const std::uint64_t first = rig.engine->tcp_sender()->generation;
  EXPECT_FALSE(rig.tcp_watch.poll()) << "a start publishes nothing of its own";
  // Nobody takes lines from the queue, so it fills up. The final status below reports 5 dropped
  // out of 261, which means that 256 were held.
  for (int i = 0; i < 261; ++i) forward_to_tcp_sink(*rig.engine->tcp_sink_slot(), "frames", "{}");

  rig.apply(c);  // the same configuration
  EXPECT_EQ(rig.tcp_watch.poll(), (TcpSinkStatusEvent{"127.0.0.1:35263", false, "止めた", 5}));
  EXPECT_FALSE(rig.tcp_watch.poll());
  const std::uint64_t second = rig.engine->tcp_sender()->generation;
  EXPECT_NE(second, first);
  {
    const TcpSinkSlot& slot = *rig.engine->tcp_sink_slot();
    // The link is shared with the threads that offer lines, so it is read under the slot's own
    // mutex.
    std::lock_guard lock(slot.mutex);
    ASSERT_TRUE(slot.link);
    EXPECT_EQ(slot.link->generation, second);
    EXPECT_EQ(slot.link->dropped->load(), 0u) << "the next sink counts from 0";
  }
  EXPECT_EQ(rig.starts("r"), 1) << "the sink's restart restarts no session";

  // Only the host changes: the sink follows it, the session stays.
  c.output.tcp.host = "localhost";
  rig.apply(c);
  // The status names the sink being stopped, so it still carries the old host, while the sender
  // already has the new one. Nothing was offered to this generation, hence 0 dropped.
  EXPECT_EQ(rig.tcp_watch.poll(), (TcpSinkStatusEvent{"127.0.0.1:35263", false, "止めた", 0}));
  EXPECT_EQ(rig.engine->tcp_sender()->target, "localhost:35263");
  EXPECT_EQ(rig.starts("r"), 1);

  // Switched off: the last sink stops and none follows.
  c.output.tcp.enabled = false;
  rig.apply(c);
  EXPECT_EQ(rig.tcp_watch.poll(), (TcpSinkStatusEvent{"localhost:35263", false, "止めた", 0}));
  EXPECT_FALSE(rig.engine->tcp_sender());
  EXPECT_FALSE(rig.engine->tcp_sink_slot()->link);
  rig.apply(c);
  EXPECT_FALSE(rig.tcp_watch.poll()) << "no sink, no status";
}

TEST(ApplyConfigTcp, StopAllLeavesNoSinkAndReportsItOnce) {
  HeldSender held;
  EngineSeams extra;
  extra.tcp = held.seams;
  Rig rig(extra);
  AppConfig c = config_of({radio("r")});
  c.output.tcp = sink_config("127.0.0.1", 4000);
  rig.apply(c);
  rig.engine->stop_all();
  EXPECT_EQ(rig.tcp_watch.poll(), (TcpSinkStatusEvent{"127.0.0.1:4000", false, "止めた", 0}));
  EXPECT_FALSE(rig.engine->tcp_sender());
  EXPECT_FALSE(rig.engine->tcp_sink_slot()->link);
  rig.engine->stop_all();
  EXPECT_FALSE(rig.tcp_watch.poll());
}

TEST(ApplyConfigTcp, AThreadThatCannotStartIsLoggedLeavesTheSlotEmptyAndStillGetsItsFinalStatus) {
  // Created before the engine so that it is there when the failed thread start is logged.
  log::RingSink logs;
  auto failing = std::make_shared<TcpSinkSeams>(*system_tcp_sink_seams());
  // The return type is spelled out because the body only returns std::unexpected, from which the
  // expected type would not be deduced.
  failing->spawn = [](std::string_view, std::move_only_function<void()>) -> std::expected<Joinable, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  EngineSeams extra;
  extra.tcp = failing;
  Rig rig(extra);
  AppConfig c = config_of({radio("r")});
  c.output.tcp = sink_config("127.0.0.1", 4000);
  ASSERT_TRUE(rig.engine->apply_config(c)) << "the apply succeeds all the same";
  EXPECT_EQ(logs.texts(kTcpSinkLog), (std::vector<std::string>{"TCP の送信スレッドを起こせない: Resource temporarily unavailable"}));
  EXPECT_FALSE(rig.engine->tcp_sink_slot()->link) << "recorders offer no lines";
  // The sender is kept although it has no thread. stop_all() can then still publish the final
  // status with its target.
  ASSERT_TRUE(rig.engine->tcp_sender());
  EXPECT_FALSE(rig.engine->tcp_sender()->thread);
  rig.engine->stop_all();
  EXPECT_EQ(rig.tcp_watch.poll(), (TcpSinkStatusEvent{"127.0.0.1:4000", false, "止めた", 0}));
}

TEST(ApplyConfigTcp, LinesOfferedThroughTheEnginesSlotReachAPythonListener) {
  const std::string script = std::string(build_paths::source_dir) + "/src/engine/tests/tcp_line_reader.py";
  FILE* reader = ::popen(("/usr/bin/python3 " + script + " lines 3").c_str(), "r");
  ASSERT_NE(reader, nullptr);
  char port_text[32] = {};
  // Blocks until the script has printed its port as the first line of output, so the engine is not
  // given a target before the listener has one.
  ASSERT_NE(std::fgets(port_text, sizeof port_text, reader), nullptr);
  const auto port = static_cast<std::uint16_t>(std::stoi(port_text));

  Rig rig;
  AppConfig c = config_of({radio("r")});
  // Only frames are switched on, so the line offered as "events" below has to be missing from what
  // the listener prints.
  c.output.tcp = sink_config("127.0.0.1", port, /*frames=*/true, /*events=*/false);
  rig.apply(c);
  const std::string target = fmt::format("127.0.0.1:{}", port);
  // Waits for the connected status before any line is offered, so that the three frames go out
  // over an established connection.
  ASSERT_EQ(rig.tcp_watch.next(), (TcpSinkStatusEvent{target, true, std::nullopt, 0}));
  TcpSinkSlot& slot = *rig.engine->tcp_sink_slot();
  forward_to_tcp_sink(slot, "frames", R"({"n":1})");
  forward_to_tcp_sink(slot, "events", R"({"skipped":true})");
  forward_to_tcp_sink(slot, "frames", R"({"n":2})");
  forward_to_tcp_sink(slot, "frames", R"({"n":3})");
  // Read until end of file, which comes when the script closes its output after the three lines it
  // was told to expect. Only then does pclose() collect its exit status.
  std::string got;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, reader)) got.append(buf, n);
  EXPECT_EQ(::pclose(reader), 0);
  EXPECT_EQ(got, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");

  rig.engine->stop_all();
  // The listener closed after three lines, so a lost-connection status may come first.
  const auto stopped = [](const TcpSinkStatusEvent& s) { return s.last_error == "止めた"; };
  EXPECT_EQ(rig.tcp_watch.next(stopped), (TcpSinkStatusEvent{target, false, "止めた", 0}));
  EXPECT_FALSE(rig.engine->tcp_sink_slot()->link);
}

}  // namespace
}  // namespace orvek::engine
