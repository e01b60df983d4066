/*
 * Turns a host's endpoints into named devices, opens one of them for the track mixer, and words
 * stream failures for the user. Listing and opening share describe_output_device, so an id taken
 * from the list matches when the device is opened later. Opening enumerates afresh, reads the
 * default configuration, picks the converter for its sample format, and only then builds and
 * starts the stream. Each step that fails returns its own text, and a stream that was built but
 * did not start is dropped first.
 */
#include "audio_out/device.h"

#include <fmt/core.h>
#include <fmt/format.h>

namespace orvek::audio_out {

std::string_view to_string(StreamErrorKind k) {
  // Without a default label, compilers can warn when a new kind is not handled here. The "?" is
  // reached only by a value outside the enumeration.
  switch (k) {
    case StreamErrorKind::route_changed: return "出力の経路が変わった";
    case StreamErrorKind::realtime_refused: return "リアルタイム優先度を得られなかった";
    case StreamErrorKind::xrun: return "バッファのアンダーランかオーバーラン";
    case StreamErrorKind::device_not_available: return "デバイスが使えない";
    case StreamErrorKind::device_busy: return "デバイスが使用中";
    case StreamErrorKind::host_unavailable: return "音声ホストが使えない";
    case StreamErrorKind::invalid_input: return "入力が正しくない";
    case StreamErrorKind::permission_denied: return "権限がない";
    case StreamErrorKind::resource_limit: return "システムの資源が足りない";
    case StreamErrorKind::config_invalidated: return "ストリームの設定が無効になった";
    case StreamErrorKind::config_not_supported: return "対応していない設定";
    case StreamErrorKind::operation_not_supported: return "対応していない操作";
    case StreamErrorKind::backend_specific: return "バックエンドのエラー";
    case StreamErrorKind::other: return "その他のエラー";
  }
  return "?";
}

std::optional<OutputDevice> describe_output_device(std::string_view host_name, const Endpoint& endpoint) {
  std::optional<std::string> name = endpoint.friendly_name();
  if (!name) name = endpoint.description();
  if (!name) return std::nullopt;
  const auto ident = endpoint.identifier();
  // With an identifier "hw:0" on the host "alsa" the id is "alsa:hw:0". The fallback is the bare
  // name without a host prefix, copied here because the return below moves `name` away.
  std::string id = ident ? fmt::format("{}:{}", host_name, *ident) : *name;
  return OutputDevice{std::move(id), std::move(*name)};
}

std::expected<std::vector<OutputDevice>, std::string> list_output_devices(AudioHost& host) {
  auto endpoints = host.active_endpoints();
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));
  std::vector<OutputDevice> out;
  for (const auto& e : *endpoints) {
    if (e->data_flow() != DataFlow::render) continue;
    // An endpoint without any name is skipped and does not fail the listing, so an empty list is a
    // valid answer.
    if (auto d = describe_output_device(host.name(), *e)) out.push_back(std::move(*d));
  }
  return out;
}

std::optional<std::string> stream_failure_text(const StreamError& error) {
  // The first three kinds yield nothing, so the caller must not treat every reported error as the
  // end of the stream.
  switch (error.kind) {
    case StreamErrorKind::route_changed:
    case StreamErrorKind::realtime_refused:
    case StreamErrorKind::xrun: return std::nullopt;
    case StreamErrorKind::device_not_available: return std::string(kDeviceGone);
    case StreamErrorKind::device_busy:
    case StreamErrorKind::host_unavailable:
    case StreamErrorKind::invalid_input:
    case StreamErrorKind::permission_denied:
    case StreamErrorKind::resource_limit:
    case StreamErrorKind::config_invalidated:
    case StreamErrorKind::config_not_supported:
    case StreamErrorKind::operation_not_supported:
    case StreamErrorKind::backend_specific:
    case StreamErrorKind::other: break;
  }
  // The view points into `error` or at a literal, both of which outlive the formatting below. A
  // busy device without a message gives "出力デバイスが止まりました: デバイスが使用中".
  const std::string_view what = error.message.empty() ? to_string(error.kind) : std::string_view(error.message);
  return fmt::format(fmt::runtime(kDeviceStopped), what);
}

std::expected<OpenedStream, std::string> open_output_device(AudioHost& host, std::string_view id,
                                                            std::shared_ptr<TrackMixer> mixer,
                                                            ErrorCallback on_error,
                                                            std::function<void()> after_buffer) {
  auto endpoints = host.active_endpoints();
  if (!endpoints) return std::unexpected(fmt::format(fmt::runtime(kEnumerationFailed), endpoints.error()));
  // Points into `endpoints`, which must stay alive until the stream is built. The endpoints are
  // destroyed on return, so a stream must not depend on the one that made it.
  Endpoint* device = nullptr;
  for (const auto& e : *endpoints) {
    if (e->data_flow() != DataFlow::render) continue;
    const auto d = describe_output_device(host.name(), *e);
    // The first match wins if several endpoints share an id, as can happen when ids fall back to
    // names.
    if (d && d->id == id) {
      device = e.get();
      break;
    }
  }
  if (!device) return std::unexpected(std::string(kDeviceNotFound));

  const auto config = device->default_output_config();
  if (!config) return std::unexpected(fmt::format(fmt::runtime(kConfigUnreadable), config.error()));
  // Checked before the stream is built, so an unsupported format never opens the device.
  const RawDataCallback convert = raw_data_callback(config->format);
  if (!convert) return std::unexpected(fmt::format(fmt::runtime(kUnsupportedFormat), to_string(config->format)));

  // The render state lives with the stream: the callback owns it.
  auto state = std::make_shared<RenderState>(make_render_state(std::move(mixer), config->channels, config->sample_rate));
  // std::function needs a copyable callable, and with a shared pointer all copies render from one
  // state. The buffer is filled before `after` runs, and both happen on the stream's thread, so a
  // slow `after` delays the next buffer.
  DataCallback data = [state, convert, after = std::move(after_buffer)](void* buffer, std::size_t samples) {
    convert(*state, buffer, samples);
    if (after) after();
  };
  auto stream = device->build_output_stream(*config, std::move(data), std::move(on_error));
  if (!stream) return std::unexpected(fmt::format(fmt::runtime(kCannotOpen), stream.error()));
  if (auto started = (*stream)->start(); !started) {
    // Drops the stream at once, releasing the endpoint before the caller learns of the failure and
    // perhaps tries again.
    stream->reset();
    return std::unexpected(fmt::format(fmt::runtime(kCannotStart), started.error()));
  }
  return OpenedStream{std::move(*stream), *config};
}

}  // namespace orvek::audio_out
