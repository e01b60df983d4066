/*
 * A scripted audio host that plays nothing and lets the caller act as the audio thread. Endpoints
 * are made from specs, and each stream built leaves a FakeStream record shared by the host and the
 * stream object. Calling pull or fail on the record runs the stream's data or error callback on
 * the calling thread. Dropping the stream object clears both callbacks, but the record stays
 * readable.
 */
#include "audio_out/fake_host.h"

namespace orvek::audio_out {

class FakeOutputStream : public OutputStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeStream> s, std::optional<std::string> start_error)
      : s_(std::move(s)), start_error_(std::move(start_error)) {}
  // Taking the lock waits for a pull or fail in progress, so no callback runs once the destructor
  // is done. A callback must not drop its own stream, because its caller already holds this lock.
  ~FakeOutputStream() override {
    std::lock_guard lock(s_->mutex_);
    s_->data_ = nullptr;
    s_->error_ = nullptr;
    s_->dropped_ = true;
  }
  std::expected<void, std::string> start() override {
    // The scripted failure leaves `started_` unset. pull does not look at that flag, so data can
    // be pulled even before a start.
    if (start_error_) return std::unexpected(*start_error_);
    s_->started_ = true;
    return {};
  }
  std::expected<void, std::string> drain() override { return {}; }

 private:
  std::shared_ptr<FakeStream> s_;
  std::optional<std::string> start_error_;
};

class FakeEndpoint : public Endpoint {
 public:
  // The spec is the endpoint's own copy, but the host is held by reference and must outlive it.
  FakeEndpoint(FakeHost& host, FakeEndpointSpec spec) : host_(host), spec_(std::move(spec)) {}
  DataFlow data_flow() const override { return spec_.flow; }
  std::optional<std::string> friendly_name() const override { return spec_.friendly_name; }
  std::optional<std::string> description() const override { return spec_.description; }
  std::optional<std::string> identifier() const override { return spec_.identifier; }
  std::expected<StreamConfig, std::string> default_output_config() override { return spec_.config; }

  std::expected<std::unique_ptr<OutputStream>, std::string> build_output_stream(const StreamConfig& config,
                                                                                 DataCallback data,
                                                                                 ErrorCallback error) override {
    // A scripted build failure leaves no record behind, whereas a stream that later fails to start
    // does have one.
    if (spec_.build_error) return std::unexpected(*spec_.build_error);
    auto s = std::make_shared<FakeStream>();
    s->endpoint = spec_.identifier.value_or(spec_.friendly_name.value_or(spec_.description.value_or("")));
    s->config = config;
    s->data_ = std::move(data);
    s->error_ = std::move(error);
    {
      // The record is filled in before it is published, so its own lock is not needed above.
      std::lock_guard lock(host_.mutex_);
      host_.streams_.push_back(s);
    }
    return std::make_unique<FakeOutputStream>(std::move(s), spec_.start_error);
  }

 private:
  FakeHost& host_;
  FakeEndpointSpec spec_;
};

std::optional<std::vector<unsigned char>> FakeStream::pull(std::size_t samples) {
  std::lock_guard lock(mutex_);
  if (!data_) return std::nullopt;
  // Eight-byte units keep the buffer aligned for every sample type.
  std::vector<std::uint64_t> buf((samples * sample_bytes(config.format) + 7) / 8);
  data_(buf.data(), samples);
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
  return std::vector<unsigned char>(p, p + samples * sample_bytes(config.format));
}

bool FakeStream::fail(StreamErrorKind kind, std::string message) {
  std::lock_guard lock(mutex_);
  // False tells the caller that the stream has been dropped or has no error callback, so nothing
  // was delivered.
  if (!error_) return false;
  error_(StreamError{kind, std::move(message)});
  return true;
}

std::expected<std::vector<std::unique_ptr<Endpoint>>, std::string> FakeHost::active_endpoints() {
  // Counted before the scripted error is looked at, so failed attempts are included.
  ++enumerations_;
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return std::unexpected(*enumeration_error_);
  std::vector<std::unique_ptr<Endpoint>> out;
  for (const auto& spec : endpoints_) out.push_back(std::make_unique<FakeEndpoint>(*this, spec));
  return out;
}

void FakeHost::fail_enumeration(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  // The error repeats on every enumeration until it is cleared with an empty optional.
  enumeration_error_ = std::move(error);
}

std::vector<std::shared_ptr<FakeStream>> FakeHost::streams() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the list, so the caller can walk it without the lock while further streams
  // are built.
  return streams_;
}

std::shared_ptr<FakeStream> FakeHost::last_stream() const {
  std::lock_guard lock(mutex_);
  return streams_.empty() ? nullptr : streams_.back();
}

}  // namespace orvek::audio_out
