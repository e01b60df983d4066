#pragma once
// Streaming from an opened, configured dongle: RtlSdrDevice::start_stream moves the device into a reader thread
// that keeps 15 bulk-IN transfers in flight on endpoint 0x81, copies each completed transfer into a block and
// hands the blocks to the consumer. Setting changes travel to the thread as commands and are applied between
// transfers; the thread never waits for a slow consumer: past 30 untaken blocks it drops new ones and counts
// them. No lock is held by either side beyond the channels' own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/thread.h"
#include "rtlsdr_driver/device.h"
#include "rtlsdr_driver/error.h"
#include "rtlsdr_driver/tuner.h"

namespace orvek::rtlsdr {

inline constexpr std::size_t kTransfersInFlight = 15;
inline constexpr std::size_t kTransferLength = 262144;  // a multiple of the endpoint's 512-byte packets
inline constexpr std::uint64_t kUnconsumedBlockLimit = 30;
inline constexpr std::chrono::milliseconds kCompletionWait{100};
inline constexpr std::uint8_t kBulkInEndpoint = 0x81;

// A setting the consumer changes while streaming.
struct SetCenterFreq {
  std::uint32_t hz = 0;
  friend bool operator==(const SetCenterFreq&, const SetCenterFreq&) = default;
};
struct SetTunerGain {
  TunerGain gain;
  friend bool operator==(const SetTunerGain&, const SetTunerGain&) = default;
};
struct SetSampleRate {
  std::uint32_t hz = 0;
  friend bool operator==(const SetSampleRate&, const SetSampleRate&) = default;
};
using StreamSetting = std::variant<SetCenterFreq, SetTunerGain, SetSampleRate>;

// The one reply to a command: the new generation, or why the setting failed.
using StreamReply = std::expected<std::uint64_t, RtlSdrError>;

struct StreamCommand {
  Sender<StreamReply> reply;  // released once the command is handled; a reader that ends first releases it unanswered
  StreamSetting setting;
};

struct StreamEvent {
  // One completed transfer's bytes (interleaved unsigned 8-bit I/Q as delivered; never empty).
  struct Block {
    std::vector<std::uint8_t> bytes;
    std::uint64_t generation = 0;
  };
  // A command took effect: every later block has the new setting.
  struct Retuned {
    StreamSetting setting;
    std::uint64_t generation = 0;
  };
  std::variant<Block, Retuned> kind;
};

// A message of the block channel: an event, or the transfer error that ended the reader.
using StreamMessage = std::expected<StreamEvent, RtlSdrError>;

class AsyncReader {
 public:
  AsyncReader(AsyncReader&&) noexcept = default;
  AsyncReader& operator=(AsyncReader&&) = delete;
  // Sets the stop flag, releases the block receiver and waits for the reader thread to end.
  ~AsyncReader();

  // The next message, without waiting; nothing when none waits or the reader has gone. Handing out a block
  // lowers the in-flight count by one.
  std::optional<StreamMessage> try_recv();

  Sender<StreamCommand>& commands() { return commands_; }
  // Set by the consumer to ask the reader to end; set by the reader once it has ended.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  bool stopped() const { return stop_->load(std::memory_order_acquire); }
  // Blocks dropped because the consumer was behind.
  std::uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }
  // Blocks sent and not yet taken.
  std::uint64_t in_flight() const { return in_flight_->load(std::memory_order_relaxed); }
  // Whether the reader thread has ended.
  bool finished() const { return thread_.finished(); }

 private:
  friend class RtlSdrDevice;
  AsyncReader() = default;

  Sender<StreamCommand> commands_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
  std::optional<Receiver<StreamMessage>> blocks_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight_;
  Joinable thread_;
};

}  // namespace orvek::rtlsdr
