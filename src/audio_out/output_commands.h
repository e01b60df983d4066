#pragma once
// The two desktop commands that choose where voice plays, as blocking bodies over the AudioOutput handle (the
// dispatcher runs them on its blocking pool), and the desktop's device-loss hook.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_out/device.h"
#include "audio_out/output_worker.h"

namespace orvek::audio_out {

inline constexpr std::string_view kWorkerStopped = "音声の出力のスレッドが止まっています";
inline constexpr std::string_view kOutputLostEvent = "audio_output_lost";

// "audio_outputs": the output devices in the host's order. A failed enumeration is a warning and no devices.
std::vector<OutputDevice> audio_outputs(const AudioOutput& output);
// The reply: {"supported":true,"devices":[{"id":…,"name":…},…]}, keys in that order.
std::string audio_outputs_json(const std::vector<OutputDevice>& devices);

// "audio_output_select": with an id, opens that device through the worker and waits for its answer; without
// one, closes the native output (the page then plays by itself) and always succeeds.
std::expected<void, std::string> audio_output_select(const AudioOutput& output, const std::optional<std::string>& id);

// Emits a named event with a JSON payload to every window; false when it could not.
using WindowEmitter = std::function<bool(std::string_view event, const std::string& json_payload)>;

// The desktop's hook: logs "音声の出力デバイスが止まった: {}" and emits "audio_output_lost" with the text as a JSON
// string; a failed emission is ignored.
DeviceLossHook make_device_loss_hook(WindowEmitter emit);

}  // namespace orvek::audio_out
