#include "audio_out/output_worker.h"

#include <chrono>
#include <utility>

#include "base/log.h"

namespace orvek::audio_out {

AudioWorker::AudioWorker(std::shared_ptr<TrackMixer> mixer, std::shared_ptr<AudioHost> host, DeviceLossHook hook,
                         CommandSender self)
    : mixer_(std::move(mixer)), host_(std::move(host)), hook_(std::move(hook)), self_(std::move(self)) {}

AudioWorker::~AudioWorker() {
  // The hook, the queue and the mixer go first; the stream last, which stops playback.
  hook_ = nullptr;
  self_.close();
  mixer_.reset();
  stream_.reset();
}

void AudioWorker::close_output() {
  stream_.reset();
  mixer_->clear_all_tracks();  // also when nothing was open
}

std::expected<void, std::string> AudioWorker::open(const std::string& id) {
  auto opened = open_output_device(*host_, id, mixer_, output_error_callback(self_, generation_));
  if (!opened) return std::unexpected(std::move(opened.error()));
  stream_ = std::move(opened->stream);
  return {};
}

bool AudioWorker::handle(AudioCommand command) {
  if (auto* open_cmd = std::get_if<OpenCommand>(&command)) {
    close_output();
    ++generation_;
    // Nobody waiting any more is no failure: the answer goes nowhere.
    open_cmd->reply.set_value(open(open_cmd->id));
    return true;
  }
  if (std::holds_alternative<CloseCommand>(command)) {
    close_output();
    return true;
  }
  if (auto* failed = std::get_if<StreamFailedCommand>(&command)) {
    if (failed->generation != generation_ || !stream_) return true;  // a stream already replaced or closed
    close_output();
    if (hook_) hook_(failed->text);
    return true;
  }
  // Stop: release everything now, the stream last; the tracks keep what they hold.
  hook_ = nullptr;
  self_.close();
  mixer_.reset();
  stream_.reset();
  return false;
}

void audio_output_worker(CommandReceiver commands, AudioWorker worker) {
  for (;;) {
    auto command = commands.recv();
    if (!command) return;
    if (!worker.handle(std::move(*command))) return;
  }
}

ErrorCallback output_error_callback(CommandSender sender, std::uint64_t generation) {
  return [sender = std::move(sender), generation](const StreamError& error) mutable {
    if (auto text = stream_failure_text(error)) (void)sender.try_send(StreamFailedCommand{std::move(*text), generation});
  };
}

void stop_audio_output(CommandSender& sender) { (void)sender.try_send(StopCommand{}); }

WorkerSpawner default_worker_spawner() {
  return [](std::string_view name, std::move_only_function<void()> body) {
    return spawn_named(name, std::move(body));
  };
}

AudioOutput::AudioOutput(CommandSender sender, std::shared_ptr<TrackMixer> mixer, std::shared_ptr<AudioHost> host,
                         std::optional<Joinable> worker)
    : sender_(std::move(sender)), mixer_(std::move(mixer)), host_(std::move(host)), worker_(std::move(worker)) {}

AudioOutput::~AudioOutput() {
  stop_audio_output(sender_);
  sender_.close();
  mixer_.reset();
  // The worker ends right after Stop; waiting a little for it keeps its stream from outliving the program's
  // own teardown, and a worker stuck in a device is let go.
  if (worker_) (void)worker_->join_for(std::chrono::seconds(2));
}

std::shared_ptr<AudioOutput> start_audio_output(std::shared_ptr<TrackMixer> mixer, DeviceLossHook hook,
                                                std::shared_ptr<AudioHost> host, WorkerSpawner spawn) {
  Unbounded<AudioCommand> queue;
  CommandSender handle_sender = queue.sender;
  AudioWorker worker(mixer, host, std::move(hook), std::move(queue.sender));
  auto thread = spawn(kWorkerThreadName, [commands = std::move(queue.receiver), w = std::move(worker)]() mutable {
    audio_output_worker(std::move(commands), std::move(w));
  });
  std::optional<Joinable> joinable;
  if (thread) {
    joinable = std::move(*thread);
  } else {
    // The body, and with it the queue's receiver, is gone: every command finds the queue closed.
    log::error(kDeviceLogTarget, "音声の出力のスレッドを起こせない: {}", thread.error());
  }
  return std::make_shared<AudioOutput>(std::move(handle_sender), std::move(mixer), std::move(host),
                                       std::move(joinable));
}

}  // namespace orvek::audio_out
