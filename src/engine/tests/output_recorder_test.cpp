// The output recorder on a decode state of its own: what each block's frames, messages, voice and measurement
// become (files, sink lines, events, counts) under every combination of switches, the writer errors it publishes,
// the voice path it drives and the line counters it keeps.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/output_recorder.h"
#include "engine/tests/fault_fs.h"
#include "engine/tests/run_tool.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

// Offset from UTC in seconds, 32400 for nine hours. As a fixed zone it has no summer time, so the
// dates and times in the expected file names are the same on any machine.
constexpr std::int32_t kJapan = 9 * 3600;

// A directory of its own for each fixture, deleted with all its content at the end. The removal
// takes an error_code so that a failure does not throw out of the destructor.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal. The returned pointer points into it, and path copies the text before the array goes
    // out of scope.
    char pattern[] = "/tmp/orvek-recorder-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// Leaving fec out gives nullopt, which is not the same input as a value of 0. The tests hand in
// both. The channel is free to differ from the one the block is written for.
FrameRecord frame(std::string ch, FrameKind kind, float midamble, std::optional<std::uint16_t> fec = std::nullopt) {
  FrameRecord r;
  r.ts = "2026-09-25T13:45:01.000+09:00";
  r.radio = "r1";
  r.ch = std::move(ch);
  r.kind = kind;
  r.midamble = midamble;
  r.fec_bits = fec;
  r.raw_hex = std::string(84, 'a');
  r.payload_hex = std::string(84, 'b');
  return r;
}

DataRecord record(std::string ch, std::string kind) {
  DataRecord r;
  r.ts = "2026-09-25T13:45:01.000+09:00";
  r.radio = "r1";
  r.ch = std::move(ch);
  r.kind = std::move(kind);
  r.summary = "要約";
  r.detail = json::Value(json::Object{});
  return r;
}

// getline drops the line ends, and a missing file gives an empty list just like an empty one.
// Tests that care about the difference ask fs::exists as well.
std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Member order matters here. Members are destroyed in reverse, so state, which owns the recorder,
// goes before the monotonic clock it points to, and dir is removed last of all. The sender must
// exist before rx and state, which are built from it.
struct Fixture {
  TempDir dir;
  EngineEventSender events{4096};
  Broadcast<EngineEvent>::Receiver rx = events.subscribe();
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(ZonedTime::at(1'790'311'501, 0, TimeZone::fixed(kJapan)));  // 2026-09-25 13:45:01
  // Separate from the wall clock above: tests move the two independently. The line counters follow
  // this one, the voice timing and quiet files the other.
  FakeMonotonicClock monotonic;
  DecodeState state{SessionShared("r1", events)};
  std::shared_ptr<TcpSinkSlot> slot = std::make_shared<TcpSinkSlot>();
  // Empty until sink() is called, and forwarded() then returns no lines.
  std::optional<Receiver<TcpLine>> sink_lines;
  std::shared_ptr<testing::FaultFs> lines_fs = std::make_shared<testing::FaultFs>();
  // Not owning: state.steps holds the object. It gives the tests the recorder's own calls, wav()
  // and line_count(), next to the step calls made through state.
  RecorderSteps* recorder = nullptr;
  config::OutputConfig output;

  explicit Fixture(bool frames = true, bool events_on = true, bool audio = true) {
    // The folder is deliberately not created. One test checks that it stays absent, another puts a
    // plain file in its place.
    output.dir = dir.path / "out";
    output.write_frames = frames;
    output.write_events = events_on;
    output.write_audio = audio;
    // The clock starts at 13:45, well past this hour, so the files carry the calendar date, which
    // file() has fixed as 2026-09-25.
    output.day_boundary_hour = 3;
    state.radio_id = "r1";
    state.clock = clock;
    state.monotonic = &monotonic;
    state.voice.radio_id = "r1";
    state.voice.clock = clock;
    state.voice.store = std::make_shared<VoiceTuningStore>();
    // Played voice goes into the same event stream as frames and messages, through a copy of the
    // sender, so one receiver shows the order between them. The lambda is mutable because it sends
    // on its captured copy.
    state.voice.sink = [ev = events](AudioEvent&& e) mutable { (void)ev.send(EngineEvent{std::move(e)}); };
    state.last_voice = std::make_shared<std::atomic<std::uint64_t>>(0);
    state.sample_rate = 2'048'000.0;
    // The statistics and the recorder are both built from output, so the switches have to be set
    // before this point.
    state.stats = make_reception_stats("r1", output, clock);
    auto steps = std::make_unique<RecorderSteps>(output, clock, slot, RecorderSeams{lines_fs, system_wav_fs()});
    // Taken before the move below, after which steps is null.
    recorder = steps.get();
    state.steps = std::move(steps);
  }

  // Links a line sink with its own two switches, independent of the file switches in output. The
  // receiving end stays in sink_lines, and the link is put in under the slot's mutex.
  void sink(bool frames, bool events_on) {
    auto [tx, rx] = Bounded<TcpLine>(256);
    sink_lines.emplace(std::move(rx));
    std::lock_guard lock(slot->mutex);
    slot->link = TcpSinkSlot::Link{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0), 1, frames, events_on};
  }
  // Takes the lines out of the queue, so a second call returns only what was forwarded since.
  std::vector<std::string> forwarded() {
    std::vector<std::string> out;
    if (sink_lines)
      while (auto l = sink_lines->try_recv()) out.push_back(**l);
    return out;
  }

  // Takes the block by value and hands the recorder this copy. Tests move their block in, so
  // whatever they need for the comparison they must read beforehand.
  void write(const std::string& id, const std::string& name, ChannelOutput out) {
    state.steps->write_outputs(state, id, name, out);
  }

  // Empties the receiver and drops events of other types on the way. Asking for one type and then
  // another finds nothing the second time; use events_seen() when several types or their order
  // matter.
  template <class E>
  std::vector<E> all() {
    std::vector<E> out;
    while (auto e = rx.try_recv())
      if (auto* r = std::get_if<E>(&**e)) out.push_back(*r);
    return out;
  }
  std::vector<EngineEvent> events_seen() {
    std::vector<EngineEvent> out;
    while (auto e = rx.try_recv()) out.push_back(**e);
    return out;
  }
  fs::path file(std::string_view key, JsonlKind kind) const {
    return output.dir / jsonl_file_name("2026-09-25", key, kind);
  }
};

TEST(OutputRecorder, EveryCountingRuleOverAFewBlocks) {
  Fixture f;
  // The weight is in sixteenths of a frame per slot: 14 lets a slot count for 14/16 of an expected
  // frame. v1 gets no block at all and shows that its books stay untouched.
  f.state.quality.emplace("d1", QualityCounters{14});
  f.state.quality.emplace("v1", QualityCounters{16});
  // Block 1 of d1: three passes' worth of slots, frames of every kind, one counted under another channel.
  ChannelOutput a;
  a.slots_elapsed = 3;
  // Six frames of d1 and one of x in a block written as d1. Kinds, midamble values just below 1
  // and present or absent fec bits are mixed so that the separate counts come out different.
  a.frames = {frame("d1", FrameKind::Data, 1.0f, 2), frame("d1", FrameKind::Noise, 1.0f),
              frame("d1", FrameKind::Unknown, 1.0f, 0), frame("d1", FrameKind::Idle, 0.5f),
              frame("d1", FrameKind::Silence, 1.0f), frame("d1", FrameKind::Data, 0.99f),
              frame("x", FrameKind::Data, 1.0f, 1)};
  a.data = {record("d1", "call"), record("x", "note")};
  a.grid_carried = true;
  f.write("d1", "試験 データ", std::move(a));
  // Block 2 of d1: nothing but air time.
  ChannelOutput b;
  // These two slots must still raise the expected frames: 3 x 14 = 42 from the first block and 2 x
  // 14 = 28 from this one make 70, about 4.4 frames.
  b.slots_elapsed = 2;
  f.write("d1", "試験 データ", std::move(b));
  // Block 3 of a channel the quality books do not know.
  ChannelOutput c;
  c.slots_elapsed = 5;
  c.frames = {frame("z", FrameKind::Voice, 1.0f, 0)};
  c.grid_carried = true;
  f.write("z", "ゼット", std::move(c));

  using Q = QualityCounters;
  // weight, expected (sixteenths), verified, frames, sync_full
  EXPECT_EQ(f.state.quality.at("d1"), (Q{14, 14 * 5, 4, 6, 2}));
  EXPECT_EQ(f.state.quality.at("v1"), (Q{16, 0, 0, 0, 0}));
  EXPECT_FALSE(f.state.quality.contains("x")) << "the recorder never makes a quality entry";
  EXPECT_FALSE(f.state.quality.contains("z"));
  using C = ChannelCounters;
  // frames, received, events, expected, verified, grid_carried
  EXPECT_EQ(f.state.stats.channels.at("d1"), (C{6, 2, 1, 14 * 5, 4, 1}));
  // The frame and the note count for x, but the slots of the block they came in count for d1, so x
  // expects 0.
  EXPECT_EQ(f.state.stats.channels.at("x"), (C{1, 1, 1, 0, 1, 0}));
  EXPECT_EQ(f.state.stats.channels.at("z"), (C{1, 1, 0, 0, 1, 1})) << "no expected frames without quality entry";
  // A quality entry alone does not make a statistics entry; v1 had no output.
  EXPECT_FALSE(f.state.stats.channels.contains("v1"));

  // Events under the record's own channel, in order.
  std::vector<std::string> seen;
  // The block's frames come first and its messages after them, each in the order given. x keeps
  // its own id although the block was written for d1.
  for (const EngineEvent& e : f.events_seen()) {
    if (auto* fr = std::get_if<FrameEvent>(&e)) seen.push_back("frame " + fr->channel_id);
    if (auto* d = std::get_if<DataEvent>(&e)) seen.push_back("data " + d->channel_id + " " + d->rec.kind);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"frame d1", "frame d1", "frame d1", "frame d1", "frame d1", "frame d1",
                                            "frame x", "data d1 call", "data x note", "frame z"}));
  // A voice frame stamps the last voice in session-clock milliseconds.
  EXPECT_EQ(f.state.last_voice->load(), 1'790'311'501'000u);
}

TEST(OutputRecorder, LinesGoToTheFilesAndTheSinkAsTheSwitchesSay) {
  struct Case {
    bool write_frames, write_events;
    // No value means that no sink is linked at all. A pair of two false values is a linked sink
    // that wants neither kind; both must forward nothing.
    std::optional<std::pair<bool, bool>> sink;  // frames, events
  };
  const Case cases[] = {
      {true, true, std::nullopt}, {false, false, std::nullopt}, {false, false, std::pair{true, false}},
      {true, false, std::pair{false, true}}, {false, true, std::pair{true, true}}, {false, false, std::pair{false, false}},
  };
  for (const Case& c : cases) {
    const std::string name = fmt::format("frames {} events {} sink {}", c.write_frames, c.write_events,
                                         c.sink ? fmt::format("{}/{}", c.sink->first, c.sink->second) : "none");
    Fixture f(c.write_frames, c.write_events);
    if (c.sink) f.sink(c.sink->first, c.sink->second);
    ChannelOutput out;
    out.frames = {frame("d1", FrameKind::Data, 1.0f, 0), frame("d1", FrameKind::Idle, 1.0f)};
    out.data = {record("d1", "call")};
    // The expected texts are made here because the block is moved away below. Files and sink are
    // held to the same strings.
    const std::vector<std::string> frame_lines{frames_line(out.frames[0]), frames_line(out.frames[1])};
    const std::string event_line = events_line(out.data[0]);
    f.write("d1", "試験 データ", std::move(out));

    EXPECT_EQ(fs::exists(f.file("試験 データ", JsonlKind::Frames)), c.write_frames) << name;
    EXPECT_EQ(fs::exists(f.file("試験 データ", JsonlKind::Events)), c.write_events) << name;
    if (c.write_frames) {
      EXPECT_EQ(file_lines(f.file("試験 データ", JsonlKind::Frames)), frame_lines) << name;
    }
    if (c.write_events) {
      EXPECT_EQ(file_lines(f.file("試験 データ", JsonlKind::Events)), std::vector<std::string>{event_line}) << name;
    }
    std::vector<std::string> want_sink;
    // The sink gets both kinds in one queue, frame lines ahead of the event line, whatever the
    // file switches say.
    if (c.sink && c.sink->first) want_sink = frame_lines;
    if (c.sink && c.sink->second) want_sink.push_back(event_line);
    EXPECT_EQ(f.forwarded(), want_sink) << name;
    // Events and counts do not depend on the switches.
    EXPECT_EQ(f.all<FrameEvent>().size(), 2u) << name;
    EXPECT_EQ(f.state.stats.channels.at("d1").frames, 2u) << name;
    EXPECT_EQ(f.state.stats.channels.at("d1").events, 1u) << name;
  }
}

TEST(OutputRecorder, WithEverythingOffTheEventsStillGoOut) {
  Fixture f(false, false, false);
  ChannelOutput out;
  out.frames = {frame("v1", FrameKind::Voice, 1.0f, 0)};
  out.data = {record("v1", "note")};
  out.pcm.assign(320, 1000);
  // One point is enough: the test only looks for the event and its channel.
  out.constellation = Constellation{{{0.5f, 0.5f}}, 0.1f, {}, std::nullopt};
  f.write("v1", "試験 音声", std::move(out));
  std::vector<std::string> types;
  for (const EngineEvent& e : f.events_seen()) {
    if (std::holds_alternative<FrameEvent>(e)) types.push_back("frame");
    if (std::holds_alternative<DataEvent>(e)) types.push_back("data");
    if (auto* a = std::get_if<AudioEvent>(&e)) types.push_back(fmt::format("audio {} {}", a->channel_id, a->samples.size()));
    if (auto* c = std::get_if<ConstellationEvent>(&e)) types.push_back("constellation " + c->channel_id);
    if (std::holds_alternative<WriterErrorEvent>(e)) types.push_back("writer_error");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"frame", "data", "audio v1 320", "constellation v1"}));
  EXPECT_FALSE(fs::exists(f.output.dir)) << "nothing written, not even the folder";
  // Counts opens through the line files' seam only. WAV files use the system one, and for them the
  // absent folder above is the proof.
  EXPECT_EQ(f.lines_fs->opens, 0);
  EXPECT_GT(f.state.last_voice->load(), 0u);
}

// A predictable pattern between -10000 and 9999, which fits 16 bits. Sample 0 is -10000, sample 1
// is -9963, sample 320 is 11840 - 10000 = 1840. Passing from = i * 320 continues the pattern over
// blocks, so a lost, doubled or swapped block shows in the comparison.
std::vector<std::int16_t> tone(std::size_t n, int from = 0) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(((from + static_cast<int>(i)) * 37) % 20000 - 10000);
  return v;
}

// Skips the 44 header bytes and reads the rest as 16-bit samples in the machine's byte order. The
// file must hold at least the header. The size in the header is not looked at.
std::vector<std::int16_t> wav_samples(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> out((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

TEST(OutputRecorder, VoiceIsRecordedAsDecodedAndPlayedThroughTheCleanUp) {
  Fixture f;
  std::vector<std::int16_t> sent;
  for (int i = 0; i < 3; ++i) {
    ChannelOutput out;
    out.pcm = tone(320, i * 320);
    // Copied before the block is moved away and before the clean-up for playback, so sent is the
    // plain decoded voice.
    sent.insert(sent.end(), out.pcm.begin(), out.pcm.end());
    f.write("v1", "試験 音声", std::move(out));
    // 320 samples in 40 ms is 8000 samples a second, so the clock runs at the pace of the voice.
    f.clock->advance(std::chrono::milliseconds(40));
  }
  const WavWriter* w = f.recorder->wav().open_file("試験 音声");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->path.filename(), "2026-09-25_試験_音声_voice_134501.wav");
  // The file is still open here, so this also requires that appended samples can be read before it
  // is closed.
  EXPECT_EQ(wav_samples(w->path), sent) << "the file holds the decoded voice itself";
  const auto audio = f.all<AudioEvent>();
  ASSERT_EQ(audio.size(), 3u);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    // The sequence starts at 1 and goes up by one per audio event.
    EXPECT_EQ(audio[i].sequence, i + 1);
    EXPECT_EQ(audio[i].samples.size(), 320u);
  }
  ASSERT_TRUE(f.state.voice.states.contains("v1"));
  EXPECT_EQ(f.state.voice.states.at("v1").gain_key, "試験_音声");

  // A block without voice touches neither the file nor the voice state.
  const auto before = f.state.voice.states.at("v1").last_voice_us;
  f.write("v1", "試験 音声", ChannelOutput{});
  EXPECT_EQ(f.state.voice.states.at("v1").last_voice_us, before);
  EXPECT_EQ(wav_samples(w->path).size(), sent.size());
}

TEST(OutputRecorder, VoiceWithRecordingOffFinishesTheOpenFileAndStillPlays) {
  Fixture f(true, true, false);
  // A file left open for the key (as when recording was on until now).
  ASSERT_EQ(f.recorder->wav().append_voice("試験 音声", tone(640)), std::nullopt);
  // The path is copied now, since the next block finishes the file and open_file() no longer finds
  // it.
  const fs::path p = f.recorder->wav().open_file("試験 音声")->path;
  ChannelOutput block;
  block.pcm = tone(320);
  f.write("v1", "試験 音声", std::move(block));
  EXPECT_EQ(f.recorder->wav().open_count(), 0u);
  EXPECT_EQ(wav_samples(p).size(), 640u) << "finished without the new block";
  EXPECT_EQ(f.all<AudioEvent>().size(), 1u);
  // No voice frame was handed in; the decoded samples alone stamp the last voice.
  EXPECT_GT(f.state.last_voice->load(), 0u);
  // Later voice opens nothing.
  ChannelOutput more;
  more.pcm = tone(320);
  f.write("v1", "試験 音声", std::move(more));
  EXPECT_EQ(f.recorder->wav().open_count(), 0u);
}

// Housekeeping runs after each block and during the pauses, as in a live session. The tail held in
// the clean-up chain must come out once in a pause, not between blocks and not on every
// housekeeping call.
TEST(OutputRecorder, LivePacedVoiceGivesTheSamplesReceivedAndOneTailPerPause) {
  Fixture f;
  std::size_t received = 0;
  const auto talk = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      ChannelOutput out;
      out.pcm = tone(320, i * 320);
      received += out.pcm.size();
      f.write("v1", "試験 音声", std::move(out));
      f.clock->advance(std::chrono::milliseconds(40));
      f.state.steps->channel_housekeeping(f.state);
    }
  };
  // Lets time pass without voice in steps of 100 ms. A pause of 400 means four housekeeping calls,
  // of which just one may send the tail.
  const auto pause = [&](int ms) {
    for (int t = 0; t < ms; t += 100) {
      f.clock->advance(std::chrono::milliseconds(100));
      f.state.steps->channel_housekeeping(f.state);
    }
  };
  talk(50);
  pause(400);
  talk(30);
  pause(400);
  std::size_t played = 0, tails = 0;
  for (const AudioEvent& a : f.all<AudioEvent>()) {
    played += a.samples.size();
    // A tail is told from a block by its size alone, so this relies on kChainDrain not being 320.
    if (a.samples.size() == kChainDrain) tails += 1;
  }
  EXPECT_EQ(tails, 2u);
  // 50 and 30 blocks of 320 are 25600 samples received. The total played may exceed that by the
  // two tails and nothing else, so no voice is lost or repeated.
  EXPECT_EQ(played, received + 2 * kChainDrain);
}

TEST(OutputRecorder, AClockSetBackRestartsTheChannelsVoiceFirst) {
  Fixture f;
  ChannelOutput a;
  a.pcm = tone(320);
  f.write("v1", "試験 音声", std::move(a));
  const std::int64_t first = f.state.voice.states.at("v1").last_voice_us;
  // One minute before the start. Time since the last voice would be negative now, so the channel's
  // voice state cannot simply go on.
  f.clock->set(ZonedTime::at(1'790'311'501 - 60, 0, TimeZone::fixed(kJapan)));
  ChannelOutput b;
  b.pcm = tone(320);
  f.write("v1", "試験 音声", std::move(b));
  std::vector<std::size_t> sizes;
  for (const AudioEvent& e : f.all<AudioEvent>()) sizes.push_back(e.samples.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{320, kChainDrain, 320})) << "the pending tail goes out before";
  // The stamp follows the clock backwards by 60 s, in microseconds, and does not hold on to the
  // later time.
  EXPECT_EQ(f.state.voice.states.at("v1").last_voice_us, first - 60'000'000);
}

TEST(OutputRecorder, EveryWriterErrorIsPublishedOnceAndTheBlockGoesOn) {
  Fixture f;
  // A file where the folder should be: the line files and the WAV file cannot be made.
  std::ofstream(f.output.dir) << "not a folder";
  ChannelOutput out;
  out.frames = {frame("d1", FrameKind::Data, 1.0f, 0), frame("d1", FrameKind::Data, 1.0f, 0)};
  out.data = {record("d1", "call")};
  out.pcm = tone(320);
  f.write("d1", "試験", std::move(out));
  std::vector<std::string> seen;
  for (const EngineEvent& e : f.events_seen()) {
    if (auto* w = std::get_if<WriterErrorEvent>(&e))
      seen.push_back(fs::path(w->path).filename().string() + ": " + w->message);
    if (std::holds_alternative<FrameEvent>(e)) seen.push_back("frame");
    if (std::holds_alternative<DataEvent>(e)) seen.push_back("data");
    if (std::holds_alternative<AudioEvent>(e)) seen.push_back("audio");
  }
  // Each error comes just before the event of the item that could not be written, and that event
  // still goes out. Two frames give one error, while events and voice have files of their own and
  // report separately.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "2026-09-25_試験.frames.jsonl: Not a directory (os error 20)", "frame",
                      "frame",  // the file backs off: no second error
                      "2026-09-25_試験.events.jsonl: Not a directory (os error 20)", "data",
                      "2026-09-25_試験_voice_134501.wav: Not a directory (os error 20)", "audio"}));
  // Frames count as decoded even when their lines reached no file.
  EXPECT_EQ(f.state.stats.channels.at("d1").frames, 2u);
}

TEST(OutputRecorder, HousekeepingClosesQuietFilesAndTheDrainClosesAll) {
  Fixture f;
  ChannelOutput a;
  a.pcm = tone(320);
  f.write("v1", "音声A", std::move(a));
  f.clock->advance(std::chrono::milliseconds(2000));
  ChannelOutput b;
  b.pcm = tone(320);
  f.write("v2", "音声B", std::move(b));
  f.clock->advance(std::chrono::milliseconds(3000));  // A quiet for 5 s, B for 3 s
  f.state.steps->channel_housekeeping(f.state);
  // A has been quiet for 5 s and is closed, B for 3 s and stays open, so the limit lies above
  // three seconds and at five at most.
  EXPECT_EQ(f.recorder->wav().open_file("音声A"), nullptr);
  EXPECT_NE(f.recorder->wav().open_file("音声B"), nullptr);
  // The returned list holds the errors of closing; B closes without one.
  EXPECT_TRUE(f.state.steps->close_all_wav(f.state).empty());
  EXPECT_EQ(f.recorder->wav().open_count(), 0u);
}

TEST(OutputRecorder, LineCountersRestartAfterASecondOrAtSixtyFourLines) {
  Fixture f;
  // Writes n frame lines and one event line, so the two kinds have different counts under the same
  // key.
  const auto lines = [&](int n) {
    ChannelOutput out;
    for (int i = 0; i < n; ++i) out.frames.push_back(frame("d1", FrameKind::Idle, 1.0f));
    out.data = {record("d1", "call")};
    f.write("d1", "試験", std::move(out));
  };
  f.state.steps->reset_line_counters(f.state, false);  // the first call notes the time
  lines(10);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Frames), 10u);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Events), 1u);
  EXPECT_EQ(f.recorder->line_count("他", JsonlKind::Frames), 0u);
  // 999 ms after the noted time nothing happens; the further millisecond below makes the full
  // second and clears both kinds.
  f.monotonic.advance(std::chrono::milliseconds(999));
  f.state.steps->reset_line_counters(f.state, false);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Frames), 10u) << "neither a second nor 64 lines";
  f.monotonic.advance(std::chrono::milliseconds(1));
  f.state.steps->reset_line_counters(f.state, false);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Frames), 0u);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Events), 0u);

  // Together with the event line this makes 64 lines, yet nothing restarts: the limit is per file,
  // not for the sum. One more frame line then reaches it, with the monotonic clock standing still
  // throughout.
  lines(63);
  f.state.steps->reset_line_counters(f.state, false);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Frames), 63u);
  lines(1);
  f.state.steps->reset_line_counters(f.state, false);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Frames), 0u) << "64 lines";
  lines(5);
  f.state.steps->reset_line_counters(f.state, true);
  EXPECT_EQ(f.recorder->line_count("試験", JsonlKind::Frames), 0u) << "forced";
  // Only lines that went to a file count.
  Fixture off(false, false);
  // The sink receives the line while both file switches are off. It is forwarded but must leave
  // the counter at 0.
  off.sink(true, true);
  ChannelOutput out;
  out.frames = {frame("d1", FrameKind::Idle, 1.0f)};
  off.write("d1", "試験", std::move(out));
  EXPECT_EQ(off.recorder->line_count("試験", JsonlKind::Frames), 0u);
  EXPECT_EQ(off.forwarded().size(), 1u);
}

}  // namespace
}  // namespace orvek::engine
