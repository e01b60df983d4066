#pragma once
// A scripted audio host for tests and for trying the output worker without a sound card: endpoints with any
// names, identifiers, formats (u24 included) and failures; every stream it builds is recorded, its data callback
// pulled by the caller and its error callback driven with any kind of error.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio_out/audio_host.h"

namespace orvek::audio_out {

struct FakeEndpointSpec {
  DataFlow flow = DataFlow::render;
  std::optional<std::string> friendly_name;
  std::optional<std::string> description;
  std::optional<std::string> identifier;
  std::expected<StreamConfig, std::string> config = StreamConfig{2, 48000, SampleFormat::f32};
  std::optional<std::string> build_error;  // build_output_stream fails with this text
  std::optional<std::string> start_error;  // start fails with this text
};

// One stream the fake host built. Shared between the stream (dropped by its owner) and the test.
class FakeStream {
 public:
  std::string endpoint;  // identifier, else friendly name, else description
  StreamConfig config;

  bool started() const { return started_.load(); }
  bool dropped() const { return dropped_.load(); }
  // Calls the data callback for `samples` samples into a buffer of the stream's format and returns the
  // buffer's bytes; nothing once the stream is dropped.
  std::optional<std::vector<unsigned char>> pull(std::size_t samples);
  // Calls the error callback as the layer's thread would; false once the stream is dropped.
  bool fail(StreamErrorKind kind, std::string message = {});

 private:
  friend class FakeHost;
  friend class FakeOutputStream;
  friend class FakeEndpoint;
  std::mutex mutex_;  // callbacks against dropping
  DataCallback data_;
  ErrorCallback error_;
  std::atomic<bool> started_{false};
  std::atomic<bool> dropped_{false};
};

class FakeHost : public AudioHost {
 public:
  explicit FakeHost(std::vector<FakeEndpointSpec> endpoints = {}) : endpoints_(std::move(endpoints)) {}

  std::string_view name() const override { return "fake"; }
  std::expected<std::vector<std::unique_ptr<Endpoint>>, std::string> active_endpoints() override;

  // Scripting, from any thread.
  void fail_enumeration(std::optional<std::string> error);

  // Every stream built so far, oldest first.
  std::vector<std::shared_ptr<FakeStream>> streams() const;
  std::shared_ptr<FakeStream> last_stream() const;
  std::size_t enumerations() const { return enumerations_.load(); }

 private:
  friend class FakeEndpoint;
  mutable std::mutex mutex_;
  std::vector<FakeEndpointSpec> endpoints_;
  std::optional<std::string> enumeration_error_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::atomic<std::size_t> enumerations_{0};
};

}  // namespace orvek::audio_out
