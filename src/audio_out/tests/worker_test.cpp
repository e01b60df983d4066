// The worker's command handling, run by hand on the test thread: each command is handed to it directly, and
// what the streams' error callbacks send is taken from the queue and handed on in the order a test chooses.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "audio_out/fake_host.h"
#include "fake_speaker.h"
#include "audio_out/output_commands.h"
#include "audio_out/output_worker.h"
#include "base/log.h"

namespace orvek::audio_out {
namespace {

using testing::speaker;

// One call of the device-loss hook. Equality compares both texts, so a test can compare the whole
// list, and an extra, missing or reordered event fails it.
struct Emitted {
  std::string event, payload;
  bool operator==(const Emitted&) const = default;
};

// The worker without a thread: the helpers and tests call handle themselves, so a stream's failure
// waits in the queue until a test delivers it, and an open or a close can be put in between.
class Worker : public ::testing::Test {
 protected:
  Worker() {
    FakeEndpointSpec u24 = speaker("old", "Old card");
    u24.config = StreamConfig{2, 44100, SampleFormat::u24};
    FakeEndpointSpec described;
    described.identifier = "usb";
    described.description = "USB Audio";
    host = std::make_shared<FakeHost>(std::vector<FakeEndpointSpec>{speaker("Speakers", "Speakers"),
                                                                     speaker("hdmi", "HDMI"), u24, described});
    hook = make_device_loss_hook([this](std::string_view event, const std::string& payload) {
      emitted.push_back({std::string(event), payload});
      return false;  // a failed emission is ignored
    });
    worker = std::make_unique<AudioWorker>(mixer, host, hook, queue.sender);
  }

  // The future is taken before the reply moves into the command. get() waits on the thread that
  // ran handle, so handle has to have answered by the time it returns; a reply kept for later
  // would hang the test.
  std::expected<void, std::string> open(std::string id) {
    OpenReply reply;
    auto answer = reply.get_future();
    EXPECT_TRUE(worker->handle(OpenCommand{std::move(id), std::move(reply)}));
    return answer.get();
  }
  // Hands the worker what the streams sent, oldest first; returns how many.
  int deliver_reports() {
    int n = 0;
    while (auto c = queue.receiver.try_recv()) {
      EXPECT_TRUE(std::holds_alternative<StreamFailedCommand>(*c));
      EXPECT_TRUE(worker->handle(std::move(*c)));
      ++n;
    }
    return n;
  }
  // No test asks a stream to play these 800 samples, so a count of 0 afterwards means the worker
  // emptied the tracks.
  void push() { mixer->push_track_samples("ch1", std::vector<std::int16_t>(800, 1000)); }
  std::size_t buffered() { return mixer->track_info("ch1").value_or(TrackMixer::TrackInfo{}).length; }

  log::RingSink logs;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<TrackMixer> mixer = std::make_shared<TrackMixer>();
  std::vector<Emitted> emitted;
  DeviceLossHook hook;
  Unbounded<AudioCommand> queue;
  // Declared last, so it is destroyed first, while the queue, the hook and the list the hook
  // writes to still exist.
  std::unique_ptr<AudioWorker> worker;
};

TEST_F(Worker, OpenAnswersWithTheTextsAndAlwaysClosesWhatPlayedFirst) {
  ASSERT_TRUE(open("fake:Speakers"));
  const auto first = host->last_stream();
  EXPECT_TRUE(first->started());
  push();

  struct Case {
    std::string id, want;
  };
  // The first case closes the playing stream; the later ones start with nothing playing. The u24
  // device is found and refused for its format.
  const Case cases[] = {
      {"fake:nowhere", "出力デバイスが見つかりません"},
      {"fake:speakers", "出力デバイスが見つかりません"},  // case matters
      {"fake:old", "対応していないサンプル形式です: u24"},
  };
  // Counts on from the first open: 1 here, then 2, 3 and 4 for the three failures.
  std::uint64_t generation = worker->generation();
  for (const Case& c : cases) {
    EXPECT_EQ(open(c.id), std::unexpected(c.want)) << c.id;
    EXPECT_EQ(worker->generation(), ++generation) << "every open counts, " << c.id;
    EXPECT_FALSE(worker->playing());
  }
  EXPECT_TRUE(first->dropped());
  EXPECT_EQ(buffered(), 0u) << "the tracks were emptied all the same";

  // Even an id that opened before is refused now, with the host's own text after the fixed prefix.
  host->fail_enumeration("no host");
  EXPECT_EQ(open("fake:Speakers"), std::unexpected(std::string("出力デバイスの列挙に失敗: no host")));
  host->fail_enumeration(std::nullopt);
  // A device known only by its description opens like the others.
  EXPECT_TRUE(open("fake:usb"));
  EXPECT_TRUE(worker->playing());
  // The worker itself logs nothing for a failed open.
  EXPECT_TRUE(logs.texts(kDeviceLogTarget).empty());
}

TEST_F(Worker, ReopeningTheSameDeviceReplacesTheStreamUnderANewGeneration) {
  ASSERT_TRUE(open("fake:hdmi"));
  EXPECT_EQ(worker->generation(), 1u);
  // Keeping the first stream alive also keeps its address from being reused, so the pointer
  // comparison below really tells two streams apart.
  const auto first = host->last_stream();
  push();
  ASSERT_TRUE(open("fake:hdmi"));
  EXPECT_EQ(worker->generation(), 2u);
  EXPECT_TRUE(first->dropped());
  EXPECT_NE(host->last_stream(), first);
  EXPECT_TRUE(host->last_stream()->started());
  EXPECT_EQ(buffered(), 0u);
}

TEST_F(Worker, ALostDeviceIsReportedOnceAndLateReportsAreDiscarded) {
  ASSERT_TRUE(open("fake:Speakers"));
  const auto stream = host->last_stream();
  push();
  // The layer reports twice before the worker gets to it.
  EXPECT_TRUE(stream->fail(StreamErrorKind::device_not_available, "No such device"));
  EXPECT_TRUE(stream->fail(StreamErrorKind::device_not_available, "No such device"));
  // Both reports reach the worker, but the first one ends playback, so the second finds nothing to
  // end: one event and one log record follow.
  EXPECT_EQ(deliver_reports(), 2);
  EXPECT_FALSE(worker->playing());
  EXPECT_TRUE(stream->dropped());
  EXPECT_EQ(buffered(), 0u);
  // The payload is JSON text, hence the quotes inside the string; the log line carries the same
  // message without them.
  EXPECT_EQ(emitted, (std::vector<Emitted>{{"audio_output_lost", "\"出力デバイスが使えなくなりました\""}}));
  EXPECT_EQ(logs.records(), (std::vector<log::Record>{{log::Level::Warn, std::string(kAppLogTarget),
                                                       "音声の出力デバイスが止まった: 出力デバイスが使えなくなりました"}}));
  EXPECT_EQ(worker->generation(), 1u) << "a loss changes no generation";

  // A report from a stream that an open replaced, and one that arrives after a close: nothing happens.
  ASSERT_TRUE(open("fake:Speakers"));
  const auto old = host->last_stream();
  // Queued while generation 2 plays and handed on when the hdmi stream of generation 3 does.
  // Acting on it would stop the wrong stream.
  EXPECT_TRUE(old->fail(StreamErrorKind::device_busy, "busy"));
  ASSERT_TRUE(open("fake:hdmi"));
  EXPECT_EQ(deliver_reports(), 1);
  EXPECT_TRUE(worker->playing());
  // Here the report waits in the queue while the close is handled, so it arrives with nothing
  // playing.
  EXPECT_TRUE(host->last_stream()->fail(StreamErrorKind::other, "gone wrong"));
  EXPECT_TRUE(worker->handle(CloseCommand{}));
  EXPECT_EQ(deliver_reports(), 1);
  EXPECT_EQ(emitted.size(), 1u);
  EXPECT_EQ(logs.records().size(), 1u);
}

TEST_F(Worker, AnyOtherStreamErrorEndsPlaybackWithItsMessage) {
  ASSERT_TRUE(open("fake:hdmi"));
  // Unlike device_not_available, which gives a fixed text, this kind keeps the layer's own message
  // after the prefix.
  EXPECT_TRUE(host->last_stream()->fail(StreamErrorKind::device_busy, "Device or resource busy"));
  EXPECT_EQ(deliver_reports(), 1);
  EXPECT_FALSE(worker->playing());
  EXPECT_EQ(emitted, (std::vector<Emitted>{{"audio_output_lost", "\"出力デバイスが止まりました: Device or resource busy\""}}));
}

TEST_F(Worker, UnderrunRouteChangeAndRefusedPriorityReportNothing) {
  ASSERT_TRUE(open("fake:Speakers"));
  const auto stream = host->last_stream();
  for (auto kind : {StreamErrorKind::xrun, StreamErrorKind::route_changed, StreamErrorKind::realtime_refused})
    EXPECT_TRUE(stream->fail(kind, "whatever"));
  // Zero means the callbacks sent no command at all: these kinds are dropped before the queue, not
  // by the worker.
  EXPECT_EQ(deliver_reports(), 0);
  EXPECT_TRUE(worker->playing());
  EXPECT_FALSE(stream->dropped());
  EXPECT_TRUE(emitted.empty());
}

TEST_F(Worker, CloseEmptiesTheTracksWithOrWithoutAStream) {
  // Samples can be buffered before any open, and a close has to clear them though there is no
  // stream to drop.
  push();
  EXPECT_TRUE(worker->handle(CloseCommand{}));
  EXPECT_EQ(buffered(), 0u);
  ASSERT_TRUE(open("fake:Speakers"));
  push();
  EXPECT_TRUE(worker->handle(CloseCommand{}));
  EXPECT_EQ(buffered(), 0u);
  EXPECT_TRUE(host->last_stream()->dropped());
  EXPECT_EQ(worker->generation(), 1u) << "a close changes no generation";
}

TEST_F(Worker, StopReleasesTheStreamAndKeepsTheTracks) {
  ASSERT_TRUE(open("fake:Speakers"));
  push();
  // handle answers false to a stop, where the other commands here get true. Unlike a close, a stop
  // leaves all 800 samples buffered.
  EXPECT_FALSE(worker->handle(StopCommand{}));
  EXPECT_TRUE(host->last_stream()->dropped());
  EXPECT_EQ(buffered(), 800u);
}

TEST_F(Worker, AnAnswerNobodyWaitsForIsDropped) {
  // The future is destroyed before the command is handled, so the answer has no reader. The open
  // must neither fail nor undo the stream for that.
  OpenReply reply;
  { auto gone = reply.get_future(); }
  EXPECT_TRUE(worker->handle(OpenCommand{"fake:Speakers", std::move(reply)}));
  EXPECT_TRUE(worker->playing());
}

// ---- the commands over a worker that never ran ----

TEST(NoWorkerThread, SelectIsRefusedAfterItsWarningAndCloseStillSucceeds) {
  log::RingSink logs;
  auto host = std::make_shared<FakeHost>(std::vector<FakeEndpointSpec>{});
  // The starter refuses the thread and never runs the job it is given. An AudioOutput comes back
  // all the same, and its commands can still be called.
  auto out = start_audio_output(std::make_shared<TrackMixer>(), {}, host,
                                [](std::string_view, std::move_only_function<void()>) {
                                  return std::expected<Joinable, std::string>(
                                      std::unexpect, "Resource temporarily unavailable");
                                });
  EXPECT_EQ(logs.records(), (std::vector<log::Record>{{log::Level::Error, std::string(kDeviceLogTarget),
                                                       "音声の出力のスレッドを起こせない: Resource temporarily unavailable"}}));
  logs.clear();
  // The refusal names the stopped thread, not a missing device, though the host has no endpoints:
  // no worker is there to look for one.
  EXPECT_EQ(audio_output_select(*out, "alsa:hw:0"), std::unexpected(std::string("音声の出力のスレッドが止まっています")));
  EXPECT_EQ(logs.records(),
            (std::vector<log::Record>{{log::Level::Warn, std::string(kAppLogTarget),
                                       "音声の出力デバイスを開けない（alsa:hw:0）: 音声の出力のスレッドが止まっています"}}));
  logs.clear();
  EXPECT_TRUE(audio_output_select(*out, std::nullopt));
  EXPECT_EQ(logs.records(), (std::vector<log::Record>{{log::Level::Info, std::string(kAppLogTarget),
                                                       "音声の出力デバイスを閉じた（OS の既定で再生する）"}}));
}

TEST(AudioOutputs, ListsTheHostsOutputsAndAnswersAFailedEnumerationWithNone) {
  log::RingSink logs;
  FakeEndpointSpec mic;
  mic.flow = DataFlow::capture;
  mic.identifier = "mic";
  mic.friendly_name = "Mic";
  FakeEndpointSpec a, b;
  a.identifier = "a\"1";
  a.friendly_name = "スピーカー";
  // With no identifier the description serves as both id and name, and the id then has no fake:
  // prefix.
  b.description = "No identifier";
  auto host = std::make_shared<FakeHost>(std::vector<FakeEndpointSpec>{a, mic, b});
  Unbounded<AudioCommand> q;
  AudioOutput out(q.sender, std::make_shared<TrackMixer>(), host, std::nullopt);
  EXPECT_EQ(audio_outputs_json(audio_outputs(out)),
            R"({"supported":true,"devices":[{"id":"fake:a\"1","name":"スピーカー"},)"
            R"({"id":"No identifier","name":"No identifier"}]})");
  host->fail_enumeration("snd_device_name_hint failed");
  EXPECT_EQ(audio_outputs_json(audio_outputs(out)), R"({"supported":true,"devices":[]})");
  EXPECT_EQ(logs.records(), (std::vector<log::Record>{{log::Level::Warn, std::string(kDeviceLogTarget),
                                                       "出力デバイスの列挙に失敗: snd_device_name_hint failed"}}));
}

TEST(AudioOutputs, TheLastHoldersReleaseSendsStop) {
  Unbounded<AudioCommand> q;
  auto out = std::make_shared<AudioOutput>(q.sender, std::make_shared<TrackMixer>(), std::make_shared<FakeHost>(),
                                           std::nullopt);
  auto second = out;
  out.reset();
  EXPECT_FALSE(q.receiver.try_recv()) << "one holder is left";
  // The stop is sent when the shared count falls from 1 to 0; q lives on, so the command can still
  // be read from it.
  second.reset();
  auto c = q.receiver.try_recv();
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<StopCommand>(*c));
}

}  // namespace
}  // namespace orvek::audio_out
