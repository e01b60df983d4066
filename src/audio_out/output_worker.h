#pragma once
// The audio output worker: the one thread ("audio-out") that owns the native output stream. It takes commands
// from an unbounded queue (open a device, close the output, a stream's failure report, stop), answers every
// open on that open's own reply channel, and turns the loss of the playing device into one call of the
// device-loss hook. Streams carry the generation of the open that built them, so a late report from a stream
// that has been replaced is recognised and dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio_out/audio_host.h"
#include "audio_out/device.h"
#include "audio_out/mix.h"
#include "base/channel.h"
#include "base/thread.h"

namespace orvek::audio_out {

inline constexpr std::string_view kWorkerThreadName = "audio-out";

// Success or the worker's failure text. Nobody waiting for it is no error: the answer is dropped.
using OpenReply = std::promise<std::expected<void, std::string>>;

struct OpenCommand {
  std::string id;
  OpenReply reply;
};
struct CloseCommand {};
struct StreamFailedCommand {
  std::string text;
  std::uint64_t generation = 0;
};
struct StopCommand {};
using AudioCommand = std::variant<OpenCommand, CloseCommand, StreamFailedCommand, StopCommand>;

using CommandSender = Sender<AudioCommand>;
using CommandReceiver = Receiver<AudioCommand>;

// Called on the worker thread with the failure text of the playing device.
using DeviceLossHook = std::function<void(const std::string& text)>;

// The worker's state and its handling of one command; the thread body runs it over the queue, tests run it by
// hand. Streams are built and dropped only here.
class AudioWorker {
 public:
  // `self` is a sender of the worker's own queue, copied into each stream's error callback.
  AudioWorker(std::shared_ptr<TrackMixer> mixer, std::shared_ptr<AudioHost> host, DeviceLossHook hook,
              CommandSender self);
  AudioWorker(AudioWorker&&) = default;
  ~AudioWorker();

  // Handles one command; false after Stop, when the worker has released everything.
  bool handle(AudioCommand command);

  std::uint64_t generation() const { return generation_; }
  bool playing() const { return stream_ != nullptr; }

 private:
  void close_output();
  std::expected<void, std::string> open(const std::string& id);

  std::shared_ptr<TrackMixer> mixer_;
  std::shared_ptr<AudioHost> host_;
  DeviceLossHook hook_;
  CommandSender self_;
  std::unique_ptr<OutputStream> stream_;
  std::uint64_t generation_ = 0;
};

// The thread body: waits on the queue without a time limit and handles commands in arrival order until Stop
// (or until no sender is left).
void audio_output_worker(CommandReceiver commands, AudioWorker worker);

// The error callback of a stream built by the open of `generation`: sends StreamFailed for the kinds that end
// playback, nothing for the others; a closed queue drops the report. Never blocks.
ErrorCallback output_error_callback(CommandSender sender, std::uint64_t generation);

// Sends Stop; a closed queue drops it.
void stop_audio_output(CommandSender& sender);

// Starts a thread; the seam tests use to see set-up go on without one. The default names the thread.
using WorkerSpawner =
    std::function<std::expected<Joinable, std::string>(std::string_view name, std::move_only_function<void()> body)>;
WorkerSpawner default_worker_spawner();

// What the rest of the program holds: the worker's queue, the one mixer and the host the devices are listed
// from. Shared; the release of the last holder sends Stop.
class AudioOutput {
 public:
  AudioOutput(CommandSender sender, std::shared_ptr<TrackMixer> mixer, std::shared_ptr<AudioHost> host,
              std::optional<Joinable> worker);
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  ~AudioOutput();

  const CommandSender& sender() const { return sender_; }
  const std::shared_ptr<TrackMixer>& mixer() const { return mixer_; }
  AudioHost& host() const { return *host_; }

 private:
  CommandSender sender_;
  std::shared_ptr<TrackMixer> mixer_;
  std::shared_ptr<AudioHost> host_;
  std::optional<Joinable> worker_;
};

// Creates the queue, the idle worker (no stream, generation 0) and its thread "audio-out". A thread that cannot
// be started is logged ("音声の出力のスレッドを起こせない: {}") and the handle still returned; its queue then has
// no receiver, so every command finds it closed.
std::shared_ptr<AudioOutput> start_audio_output(std::shared_ptr<TrackMixer> mixer, DeviceLossHook hook,
                                                std::shared_ptr<AudioHost> host,
                                                WorkerSpawner spawn = default_worker_spawner());

}  // namespace orvek::audio_out
