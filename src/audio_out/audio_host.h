#pragma once
// The audio output layer as the output worker sees it: a host with endpoints, each with a data flow, names, an
// identifier and a default output configuration, on which an output stream is built with a data callback and
// an error callback that the layer runs on a thread of its own per stream. Dropping a stream stops it and
// releases the endpoint. Back-ends: ALSA (platform/alsa_host.h) and a scripted fake (fake_host.h).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_out/sample_format.h"

namespace orvek::audio_out {

enum class DataFlow : std::uint8_t { render, capture };

// The default output configuration of an endpoint; the buffer size is left to the layer.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::f32;
  friend bool operator==(const StreamConfig&, const StreamConfig&) = default;
};

// What a running stream can report.
enum class StreamErrorKind : std::uint8_t {
  route_changed,         // the layer moved the stream to another device by itself
  realtime_refused,      // real-time scheduling was refused for the stream's thread
  xrun,                  // buffer underrun or overrun
  device_not_available,  // unplugged, gone
  device_busy,
  host_unavailable,
  invalid_input,
  permission_denied,
  resource_limit,
  config_invalidated,
  config_not_supported,
  operation_not_supported,
  backend_specific,
  other,
};

// The layer's own description of a kind, used where an error carries no message.
std::string_view to_string(StreamErrorKind k);

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::other;
  std::string message;  // may be empty
};

// Fills `buffer` with `samples` samples (all channels together) in the stream's sample format.
using DataCallback = std::function<void(void* buffer, std::size_t samples)>;
using ErrorCallback = std::function<void(const StreamError& error)>;

class OutputStream {
 public:
  virtual ~OutputStream() = default;  // stops playback and releases the endpoint
  virtual std::expected<void, std::string> start() = 0;
  // Asks the stream's thread to call the data callback no more once the buffer in hand is written; returns at
  // once. drain() or the drop then finish the stream.
  virtual void request_stop() {}
  // Plays out what the stream has buffered, then stops; for a program that ends after its last sound. Not
  // supported by default.
  virtual std::expected<void, std::string> drain() { return std::unexpected(std::string("対応していません")); }
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual DataFlow data_flow() const = 0;
  virtual std::optional<std::string> friendly_name() const = 0;
  virtual std::optional<std::string> description() const = 0;
  // None when the identifier cannot be read or is not text.
  virtual std::optional<std::string> identifier() const = 0;
  virtual std::expected<StreamConfig, std::string> default_output_config() = 0;
  virtual std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                                         DataCallback data,
                                                                                         ErrorCallback error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Prefix of the ids this host's endpoints get ("alsa").
  virtual std::string_view name() const = 0;
  // The active endpoints, in the system's order.
  virtual std::expected<std::vector<std::unique_ptr<Endpoint>>, std::string> active_endpoints() = 0;
};

}  // namespace orvek::audio_out
