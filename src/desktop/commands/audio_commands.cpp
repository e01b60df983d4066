// The audio feed: the page pushes speech into the mixer's tracks, sets their gains and clears them, inline on
// the main thread so that everything reaches the mixer in the page's order; and the two task commands that list
// the output devices and switch the native output, whose work runs on the blocking pool.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_out/mix.h"
#include "audio_out/output_commands.h"
#include "audio_out/output_worker.h"
#include "base/invariant.h"
#include "desktop/commands/command_bodies.h"

namespace orvek::desktop::commands {

namespace {

using json::ReadResult;
using json::Value;

// The order has to match audio_out::Pan, because the position found here is cast to that enum:
// "right" is at place 2 and becomes the enumerator with value 2.
constexpr std::array<std::string_view, 3> kPanNames = {"left", "both", "right"};
// A field's place in this list is the index the reading callback gets, 0 for the gain and 1 for
// the pan; the flag marks the field as required.
constexpr json::FieldSpec kTrackMixFields[] = {{"gain", true}, {"pan", false}};

// The samples are read one at a time as 16-bit integers, and one that cannot be read fails the
// whole list, so no part of a bad block reaches the mixer.
ReadResult<std::vector<std::int16_t>> read_pcm(const Value& v) {
  return json::read_list<std::int16_t>(v, kCommandRead, [](const Value& s) { return json::read_i16(s, kCommandRead); });
}

// {"gain": number, "pan": "left" | "both" | "right"}; the pan is "both" when absent, other keys are passed over.
ReadResult<audio_out::TrackMix> read_track_mix(const Value& v) {
  // The "both" of an absent pan comes from TrackMix's own default, since the callback below sets
  // the pan only when the key is there.
  audio_out::TrackMix mix;
  auto err = json::read_record(v, "struct TrackMix", kTrackMixFields, kCommandRead,
                               [&](std::size_t i, const Value& f) -> std::optional<json::ReadError> {
                                 if (i == 0) return json::assign(mix.gain, json::read_f32_or_infinity(f, kCommandRead));
                                 auto pan = json::read_name(f, kPanNames, kCommandRead);
                                 if (!pan) return std::move(pan.error());
                                 mix.pan = static_cast<audio_out::Pan>(*pan);
                                 return std::nullopt;
                               });
  if (err) return std::unexpected(std::move(*err));
  return mix;
}

// Reads an object whose keys are track names. The first track that cannot be read fails the whole
// map, so the caller never gets gains for only some of the tracks sent.
ReadResult<audio_out::TrackGains> read_track_gains(const Value& v) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "a map", kCommandRead));
  audio_out::TrackGains gains;
  for (const json::Member& m : v.as_object()) {
    ReadResult<audio_out::TrackMix> mix = read_track_mix(m.value);
    if (!mix) return std::unexpected(std::move(mix.error()));
    // The end hint only saves searching when the keys arrive in ascending order; the result does
    // not depend on it.
    gains.emplace_hint(gains.end(), m.key, *mix);
  }
  return gains;
}

// Every argument is read before the mixer is touched, so a rejected push leaves the tracks as they
// were. The early returns send no answer of their own because has, text and arg have already
// rejected the call. The other bodies here follow the same pattern.
void audio_output_push(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.audio, "state")) return;
  std::optional<std::string> track = call.text(0);
  if (!track) return;
  std::optional<std::vector<std::int16_t>> pcm = call.arg(1, read_pcm);
  if (!pcm) return;
  ctx.audio->mixer()->push_track_samples(*track, *pcm);
  call.resolve_null();
}

// The master gain is held back until the track map has been read too: a good master with a bad map
// changes nothing, and both reach the mixer in a single call.
void audio_output_gains(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.audio, "state")) return;
  std::optional<float> master =
      call.arg(0, [](const Value& v) { return json::read_f32_or_infinity(v, kCommandRead); });
  if (!master) return;
  std::optional<audio_out::TrackGains> tracks = call.arg(1, read_track_gains);
  if (!tracks) return;
  ctx.audio->mixer()->set_gains(*master, *tracks);
  call.resolve_null();
}

void audio_output_clear(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.audio, "state")) return;
  ctx.audio->mixer()->clear_all_tracks();
  call.resolve_null();
}

void audio_output_clear_track(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.audio, "state")) return;
  std::optional<std::string> track = call.text(0);
  if (!track) return;
  ctx.audio->mixer()->clear_track(*track);
  call.resolve_null();
}

// The job captures its own copy of the audio pointer, so the work on the pool does not reach back
// into the context for it.
Task<void> audio_outputs(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->audio, "state")) co_return;
  Task<std::optional<std::string>> listing =
      on_pool(*ctx, call, [audio = ctx->audio] { return audio_out::audio_outputs_json(audio_out::audio_outputs(*audio)); });
  std::optional<std::string> json = co_await std::move(listing);
  // No value means that on_pool has already rejected the call, so nothing more is answered here.
  if (json) call.resolve_json(std::move(*json));
}

Task<void> audio_output_select(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->audio, "state")) co_return;
  // Two levels of optional: an empty outer one means the read failed and the call is answered, an
  // empty inner one means the page sent null, which is a valid choice and is handed on to the
  // selection.
  std::optional<std::optional<std::string>> id = call.text_or_null(0);
  if (!id) co_return;
  Task<std::optional<std::expected<void, std::string>>> selecting =
      on_pool(*ctx, call, [audio = ctx->audio, id = std::move(*id)] { return audio_out::audio_output_select(*audio, id); });
  // Again two levels: an empty outer value is a job that broke off, already rejected by on_pool;
  // an error inside is the selection's own refusal, and its text becomes the rejection.
  std::optional<std::expected<void, std::string>> outcome = co_await std::move(selecting);
  if (!outcome) co_return;
  if (*outcome) call.resolve_null();
  else call.reject_text(outcome->error());
}

}  // namespace

// A refused registration is treated as a programming error and not as a condition to recover from:
// it means that a name here is not in the command table, has the wrong kind of body or was added
// before. A renamed command therefore has to change in the table and here together.
void add_audio_bodies(CommandBodies& b) {
  const std::pair<std::string_view, InlineBody> inline_rows[] = {
      {"audio_output_push", audio_output_push},
      {"audio_output_gains", audio_output_gains},
      {"audio_output_clear", audio_output_clear},
      {"audio_output_clear_track", audio_output_clear_track},
  };
  for (const auto& [name, body] : inline_rows)
    if (auto added = b.add_inline(name, body); !added) broken_invariant(added.error());
  const std::pair<std::string_view, TaskBody> task_rows[] = {
      {"audio_outputs", audio_outputs},
      {"audio_output_select", audio_output_select},
  };
  for (const auto& [name, body] : task_rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
