// The worker on its own thread, reached through the two command bodies as the desktop reaches it. Waits are on
// replies, futures and the fake streams, with generous deadlines; nothing sleeps.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio_out/fake_host.h"
#include "../fake_speaker.h"
#include "audio_out/output_commands.h"
#include "audio_out/output_worker.h"
#include "base/log.h"

namespace orvek::audio_out {
namespace {

using namespace std::chrono_literals;

using testing::speaker;

TEST(OutputThread, SelectPlaysTheMixAndALostDeviceReachesTheWindowsOnce) {
  log::RingSink logs;
  auto host = std::make_shared<FakeHost>(std::vector<FakeEndpointSpec>{
      speaker("hw:0", "Speakers", StreamConfig{1, 8000, SampleFormat::i16}),
      speaker("hw:1", "Headphones", StreamConfig{2, 48000, SampleFormat::f32})});
  auto mixer = std::make_shared<TrackMixer>();
  std::promise<std::string> lost;
  int emissions = 0;
  auto out = start_audio_output(mixer, make_device_loss_hook([&](std::string_view event, const std::string& payload) {
                                  if (++emissions == 1) lost.set_value(std::string(event) + " " + payload);
                                  return true;
                                }),
                                host);

  ASSERT_TRUE(audio_output_select(*out, "fake:hw:0"));
  EXPECT_EQ(logs.texts(kAppLogTarget), (std::vector<std::string>{"音声の出力デバイスを開いた: fake:hw:0"}));
  const auto stream = host->last_stream();
  ASSERT_TRUE(stream && stream->started());

  // The page pushes, the device pulls: the speech comes out after the 50 ms lead-in.
  std::vector<std::int16_t> pcm(800);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 37 % 20000 - 10000);
  mixer->push_track_samples("ch7", pcm);
  const auto bytes = stream->pull(1200);
  ASSERT_TRUE(bytes);
  std::vector<std::int16_t> got(1200);
  std::memcpy(got.data(), bytes->data(), bytes->size());
  EXPECT_EQ(got[399], 0);
  EXPECT_NEAR(got[400 + 123], pcm[123], 1);

  // Unplugged, reported twice from the stream's own thread.
  std::thread layer([&] {
    stream->fail(StreamErrorKind::device_not_available, "No such device");
    stream->fail(StreamErrorKind::device_not_available, "No such device");
  });
  layer.join();
  auto event = lost.get_future();
  ASSERT_EQ(event.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(event.get(), "audio_output_lost \"出力デバイスが使えなくなりました\"");
  // Any later answer comes after both reports were handled: still one event, and nothing plays.
  EXPECT_EQ(audio_output_select(*out, "fake:none"), std::unexpected(std::string("出力デバイスが見つかりません")));
  EXPECT_EQ(emissions, 1);
  EXPECT_TRUE(stream->dropped());
  EXPECT_EQ(logs.texts(kAppLogTarget),
            (std::vector<std::string>{"音声の出力デバイスを開いた: fake:hw:0",
                                      "音声の出力デバイスが止まった: 出力デバイスが使えなくなりました",
                                      "音声の出力デバイスを開けない（fake:none）: 出力デバイスが見つかりません"}));
}

TEST(OutputThread, SelectionsAreAnsweredInOrderAndCloseGivesPlaybackBack) {
  auto host = std::make_shared<FakeHost>(std::vector<FakeEndpointSpec>{
      speaker("a", "A", StreamConfig{2, 48000, SampleFormat::i16}),
      speaker("b", "B", StreamConfig{2, 44100, SampleFormat::f32})});
  auto mixer = std::make_shared<TrackMixer>();
  auto out = start_audio_output(mixer, {}, host);
  // Four blocking selections from four threads at once, as the blocking pool would run them.
  std::vector<std::future<std::expected<void, std::string>>> answers;
  for (const char* id : {"fake:a", "fake:b", "fake:c", "fake:a"})
    answers.push_back(std::async(std::launch::async, [&, id] { return audio_output_select(*out, std::string(id)); }));
  int ok = 0, not_found = 0;
  for (auto& a : answers) {
    const auto r = a.get();
    ok += r.has_value();
    not_found += !r && r.error() == "出力デバイスが見つかりません";
  }
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(not_found, 1);
  // Every open closed the stream before it: at most the last one still plays.
  const auto streams = host->streams();
  ASSERT_EQ(streams.size(), 3u);
  int live = 0;
  for (const auto& s : streams) live += !s->dropped();
  EXPECT_LE(live, 1);

  mixer->push_track_samples("t", std::vector<std::int16_t>(100, 5));
  EXPECT_TRUE(audio_output_select(*out, std::nullopt));
  // The close is handled before this later open is answered.
  EXPECT_FALSE(audio_output_select(*out, "fake:none"));
  for (const auto& s : host->streams()) EXPECT_TRUE(s->dropped());
  EXPECT_EQ(mixer->track_info("t")->length, 0u);
}

TEST(OutputThread, StopWhilePlayingEndsTheThreadAndKeepsTheTracks) {
  auto host = std::make_shared<FakeHost>(
      std::vector<FakeEndpointSpec>{speaker("a", "A", StreamConfig{2, 48000, SampleFormat::i32})});
  auto mixer = std::make_shared<TrackMixer>();
  auto out = start_audio_output(mixer, {}, host);
  ASSERT_TRUE(audio_output_select(*out, "fake:a"));
  mixer->push_track_samples("t", std::vector<std::int16_t>(500, 5));
  const auto stream = host->last_stream();
  out.reset();  // the last holder: Stop, and the worker's end is awaited
  EXPECT_TRUE(stream->dropped());
  EXPECT_EQ(mixer->track_info("t")->length, 500u);
}

TEST(OutputThread, AnOpenDroppedUnansweredIsTheStoppedWorkersText) {
  log::RingSink logs;
  Unbounded<AudioCommand> q;
  AudioOutput out(q.sender, std::make_shared<TrackMixer>(), std::make_shared<FakeHost>(), std::nullopt);
  auto select = std::async(std::launch::async, [&] { return audio_output_select(out, std::string("fake:x")); });
  auto command = q.receiver.recv_until(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(command);
  ASSERT_TRUE(std::holds_alternative<OpenCommand>(*command));
  command->emplace<CloseCommand>();  // the reply channel goes without an answer
  EXPECT_EQ(select.get(), std::unexpected(std::string("音声の出力のスレッドが止まっています")));
}

}  // namespace
}  // namespace orvek::audio_out
