/*
 * Checks how output devices are named, listed and opened, and how stream errors are worded,
 * against a fake host instead of real sound hardware. Each test describes endpoints as specs,
 * builds a host from them and compares the answers with exact ids and texts. The opening tests
 * share a fixture that owns the mixer feeding the stream and collects the errors the stream
 * reports. One of them follows samples from the mixer through an opened stream to the device's
 * bytes, then releases the stream and checks that it has gone quiet.
 */
#include "audio_out/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio_out/fake_host.h"
#include "fake_speaker.h"

namespace orvek::audio_out {
namespace {

using testing::speaker;

TEST(DescribeOutputDevice, NamesFallBackFromFriendlyNameToDescription) {
  struct Case {
    std::optional<std::string> friendly, description, identifier;
    std::optional<OutputDevice> want;
  };
  const Case cases[] = {
      {"Speakers", "Realtek HD Audio", "{0.0.0}.{abc}", OutputDevice{"fake:{0.0.0}.{abc}", "Speakers"}},
      {std::nullopt, "Realtek HD Audio", "hw:1", OutputDevice{"fake:hw:1", "Realtek HD Audio"}},
      {"Speakers", std::nullopt, std::nullopt, OutputDevice{"Speakers", "Speakers"}},  // no identifier: the name
      {std::nullopt, std::nullopt, "hw:2", std::nullopt},                               // neither name: nothing
  };
  for (const Case& c : cases) {
    FakeEndpointSpec spec;
    spec.friendly_name = c.friendly;
    spec.description = c.description;
    spec.identifier = c.identifier;
    // One endpoint per host, so front() below is the case's own. The expected id joins the host's
    // name, here fake, and the identifier with a colon; without an identifier the bare name serves
    // as the id, as in the third case.
    FakeHost host({spec});
    const auto endpoints = host.active_endpoints();
    ASSERT_TRUE(endpoints);
    EXPECT_EQ(describe_output_device(host.name(), *endpoints->front()), c.want)
        << c.friendly.value_or("-") << " / " << c.description.value_or("-");
  }
}

TEST(ListOutputDevices, OutputEndpointsThatCanBeNamedInTheHostsOrder) {
  FakeEndpointSpec mic = speaker("mic", "Microphone");
  mic.flow = DataFlow::capture;
  FakeEndpointSpec nameless;
  nameless.identifier = "ghost";
  FakeEndpointSpec described;
  described.identifier = "usb";
  described.description = "USB Audio";
  // The names are deliberately out of alphabetical order: the answer b, usb, a shows that the list
  // keeps the host's order. The microphone drops out by its flow, the ghost because it has neither
  // name.
  FakeHost host({speaker("b", "Second"), mic, nameless, described, speaker("a", "First")});
  const auto list = list_output_devices(host);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<OutputDevice>{{"fake:b", "Second"}, {"fake:usb", "USB Audio"}, {"fake:a", "First"}}));

  host.fail_enumeration("no endpoints today");
  EXPECT_EQ(list_output_devices(host), std::unexpected(std::string("no endpoints today")));
}

TEST(StreamFailureText, WhatEachKindOfStreamErrorReports) {
  using K = StreamErrorKind;
  // An empty want means the error yields no text, whatever its message. An unavailable device gets
  // a fixed sentence without its message; the remaining kinds put the message, or the kind's
  // description when it is empty, after a colon.
  struct Case {
    K kind;
    std::string message;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {K::route_changed, "moved", std::nullopt},
      {K::realtime_refused, "", std::nullopt},
      {K::xrun, "underrun", std::nullopt},
      {K::device_not_available, "No such device", "出力デバイスが使えなくなりました"},
      {K::device_busy, "Device or resource busy", "出力デバイスが止まりました: Device or resource busy"},
      {K::other, "Input/output error", "出力デバイスが止まりました: Input/output error"},
      {K::permission_denied, "", "出力デバイスが止まりました: 権限がない"},  // no message: the kind's description
      {K::backend_specific, "", "出力デバイスが止まりました: バックエンドのエラー"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stream_failure_text(StreamError{c.kind, c.message}), c.want) << to_string(c.kind);
}

class OpenDevice : public ::testing::Test {
 protected:
  std::shared_ptr<TrackMixer> mixer = std::make_shared<TrackMixer>();
  std::vector<StreamError> errors;

  std::expected<OpenedStream, std::string> open(FakeHost& host, std::string_view id) {
    // The callback holds a pointer to the fixture, so a stream opened here must not report errors
    // once the fixture is gone.
    return open_output_device(host, id, mixer, [this](const StreamError& e) { errors.push_back(e); });
  }
};

TEST_F(OpenDevice, FailuresAnswerWithTheWorkersTexts) {
  FakeEndpointSpec u24 = speaker("u24", "Old card");
  u24.config = StreamConfig{2, 44100, SampleFormat::u24};
  FakeEndpointSpec dsd = speaker("dsd", "DSD DAC");
  dsd.config = StreamConfig{2, 44100, SampleFormat::dsdu32};
  FakeEndpointSpec unreadable = speaker("cfg", "Unreadable");
  unreadable.config = std::unexpected(std::string("mix format unknown"));
  FakeEndpointSpec busy = speaker("busy", "Busy");
  busy.build_error = "Device or resource busy";
  FakeEndpointSpec stuck = speaker("stuck", "Stuck");
  stuck.start_error = "cannot start";
  FakeEndpointSpec mic = speaker("mic", "Microphone");
  mic.flow = DataFlow::capture;
  FakeEndpointSpec nameless;
  nameless.identifier = "ghost";
  FakeHost host({speaker("Speakers", "Speakers"), u24, dsd, unreadable, busy, stuck, mic, nameless});

  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"fake:nothing", "出力デバイスが見つかりません"},
      {"fake:speakers", "出力デバイスが見つかりません"},  // case matters
      {"Speakers", "出力デバイスが見つかりません"},        // the host's prefix is part of the id
      {"fake:mic", "出力デバイスが見つかりません"},        // not an output
      {"fake:ghost", "出力デバイスが見つかりません"},      // cannot be named, so not opened
      {"fake:u24", "対応していないサンプル形式です: u24"},
      {"fake:dsd", "対応していないサンプル形式です: dsdu32"},
      {"fake:cfg", "出力の設定を読めません: mix format unknown"},
      {"fake:busy", "出力デバイスを開けません: Device or resource busy"},
      {"fake:stuck", "出力を始められません: cannot start"},
  };
  for (const Case& c : cases) {
    const auto r = open(host, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), c.want) << c.id;
  }
  // The stream that could not start was released again.
  ASSERT_EQ(host.streams().size(), 1u);
  // Only the stuck case leaves a stream behind in the host; the others, busy among them, fail
  // without one.
  EXPECT_TRUE(host.streams()[0]->dropped());

  host.fail_enumeration("host gone");
  EXPECT_EQ(open(host, "fake:Speakers").error(), "出力デバイスの列挙に失敗: host gone");
}

TEST_F(OpenDevice, TheStreamPlaysTheMixInTheDevicesFormatAndReportsErrors) {
  FakeEndpointSpec s16 = speaker("hw:0", "Headphones");
  s16.config = StreamConfig{1, 8000, SampleFormat::i16};
  FakeEndpointSpec described;
  described.identifier = "usb";
  described.description = "USB Audio";
  FakeHost host({s16, described});
  std::vector<std::int16_t> pcm(1000);
  // The ramp runs from -15000 to 15969: inside 16 bits, and below half of full scale, so the
  // limiter stays at rest. Neighbours differ by 31, so a shift by a single sample would break the
  // tolerance of 1 below.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(i * 31 - 15000);
  mixer->push_track_samples("ch1", pcm);

  auto opened = open(host, "fake:hw:0");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->config, (StreamConfig{1, 8000, SampleFormat::i16}));
  const auto stream = host.last_stream();
  EXPECT_TRUE(stream->started());
  EXPECT_EQ(stream->config, opened->config);
  // At 8 kHz mono the device receives the pushed samples after the 400-sample lead-in.
  const auto bytes = stream->pull(1400);
  ASSERT_TRUE(bytes);
  // In 16-bit mono, 1400 frames are 2800 bytes, which exactly fill this vector. The copy takes its
  // length from the pulled bytes, so the two sizes must agree.
  std::vector<std::int16_t> got(1400);
  std::memcpy(got.data(), bytes->data(), bytes->size());
  for (std::size_t i = 0; i < 400; ++i) ASSERT_EQ(got[i], 0) << i;
  for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_NEAR(got[400 + i], pcm[i], 1) << i;

  EXPECT_TRUE(stream->fail(StreamErrorKind::device_not_available, "gone"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, StreamErrorKind::device_not_available);

  // The test keeps its own handle from the host, so it can still look at the stream after the
  // owner lets go. From then on neither pull nor fail gets through.
  opened->stream.reset();
  EXPECT_TRUE(stream->dropped());
  EXPECT_FALSE(stream->pull(10));
  EXPECT_FALSE(stream->fail(StreamErrorKind::other));

  // A device known only by its description opens like any other.
  EXPECT_TRUE(open(host, "fake:usb"));
}

}  // namespace
}  // namespace orvek::audio_out
