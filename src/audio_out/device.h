#pragma once
// Output devices: naming the endpoints of an audio host, opening one so that the track mixer plays on it, and
// what a stream's failure report says.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_out/audio_host.h"
#include "audio_out/mix.h"

namespace orvek::audio_out {

inline constexpr std::string_view kDeviceLogTarget = "orvek_audio_out::device::imp";
inline constexpr std::string_view kAppLogTarget = "orvek_app::audio_out";

// Texts the worker and the commands answer with.
inline constexpr std::string_view kEnumerationFailed = "出力デバイスの列挙に失敗: {}";
inline constexpr std::string_view kDeviceNotFound = "出力デバイスが見つかりません";
inline constexpr std::string_view kConfigUnreadable = "出力の設定を読めません: {}";
inline constexpr std::string_view kUnsupportedFormat = "対応していないサンプル形式です: {}";
inline constexpr std::string_view kCannotOpen = "出力デバイスを開けません: {}";
inline constexpr std::string_view kCannotStart = "出力を始められません: {}";
inline constexpr std::string_view kDeviceGone = "出力デバイスが使えなくなりました";
inline constexpr std::string_view kDeviceStopped = "出力デバイスが止まりました: {}";

// One output endpoint as the program names it.
struct OutputDevice {
  std::string id;    // "{host}:{endpoint identifier}", or the name when the identifier cannot be read
  std::string name;  // friendly name, else the device description
  friend bool operator==(const OutputDevice&, const OutputDevice&) = default;
};

// Nothing when the endpoint has neither a friendly name nor a description: it can be neither listed nor opened.
std::optional<OutputDevice> describe_output_device(std::string_view host_name, const Endpoint& endpoint);

// The active output endpoints that can be described, in the host's order, or the host's error.
std::expected<std::vector<OutputDevice>, std::string> list_output_devices(AudioHost& host);

// What a stream error reports to the worker: nothing for a route change, a refused real-time priority or an
// underrun; "出力デバイスが使えなくなりました" for a device that is gone; "出力デバイスが止まりました: {}" with the
// error's message (or the kind's description) for anything else.
std::optional<std::string> stream_failure_text(const StreamError& error);

// A running output stream with the state it renders from.
struct OpenedStream {
  std::unique_ptr<OutputStream> stream;
  StreamConfig config;
};

// The device with exactly this id (case matters), opened in its default configuration with the mixer's
// callback for its sample format, and started. Failures are the worker's texts: enumeration, not found,
// configuration, format, open, start. `after_buffer`, if given, runs on the stream's thread after each buffer.
std::expected<OpenedStream, std::string> open_output_device(AudioHost& host, std::string_view id,
                                                            std::shared_ptr<TrackMixer> mixer,
                                                            ErrorCallback on_error,
                                                            std::function<void()> after_buffer = {});

}  // namespace orvek::audio_out
