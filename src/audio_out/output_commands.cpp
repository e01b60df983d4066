/*
 * Lists output devices, switches the output to a chosen one and reports its loss to the window.
 * Listing asks the host directly, while opening and closing go as commands to the worker behind
 * AudioOutput; an open waits for the worker's reply, a close does not.
 */
#include "audio_out/output_commands.h"

#include <future>
#include <utility>

#include "base/json/write.h"
#include "base/log.h"

namespace orvek::audio_out {

std::vector<OutputDevice> audio_outputs(const AudioOutput& output) {
  auto devices = list_output_devices(output.host());
  if (!devices) {
    // Callers get an empty list, the same as when no device exists; only the log tells the two
    // apart.
    log::warn(kDeviceLogTarget, "出力デバイスの列挙に失敗: {}", devices.error());
    return {};
  }
  return std::move(*devices);
}

std::string audio_outputs_json(const std::vector<OutputDevice>& devices) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("supported");
  w.boolean(true);
  w.key("devices");
  w.begin_array();
  for (const auto& d : devices) {
    w.begin_object();
    w.key("id");
    w.string(d.id);
    w.key("name");
    w.string(d.name);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

namespace {

std::expected<void, std::string> open_through_worker(const AudioOutput& output, const std::string& id) {
  OpenReply reply;
  // Taken before the reply is moved into the command. The wait below blocks, so this must not run
  // on the thread that answers.
  auto answer = reply.get_future();
  CommandSender sender = output.sender();
  if (!sender.try_send(OpenCommand{id, std::move(reply)})) return std::unexpected(std::string(kWorkerStopped));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The command was dropped unanswered: the worker is gone.
    return std::unexpected(std::string(kWorkerStopped));
  }
}

}  // namespace

std::expected<void, std::string> audio_output_select(const AudioOutput& output, const std::optional<std::string>& id) {
  if (!id) {
    // Success is returned without waiting for the close, whether or not the command could be sent.
    CommandSender sender = output.sender();
    (void)sender.try_send(CloseCommand{});
    log::info(kAppLogTarget, "音声の出力デバイスを閉じた（OS の既定で再生する）");
    return {};
  }
  auto opened = open_through_worker(output, *id);
  if (!opened) {
    log::warn(kAppLogTarget, "音声の出力デバイスを開けない（{}）: {}", *id, opened.error());
    return opened;
  }
  log::info(kAppLogTarget, "音声の出力デバイスを開いた: {}", *id);
  return {};
}

DeviceLossHook make_device_loss_hook(WindowEmitter emit) {
  return [emit = std::move(emit)](const std::string& text) {
    log::warn(kAppLogTarget, "音声の出力デバイスが止まった: {}", text);
    std::string payload;
    // Turns the text into a quoted, escaped JSON string, which is the whole payload.
    json::append_string(payload, text);
    if (emit) (void)emit(kOutputLostEvent, payload);
  };
}

}  // namespace orvek::audio_out
