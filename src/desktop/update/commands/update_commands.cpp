/*
 * Answers the update commands by turning call arguments into work on the registered update state.
 * update_check fetches one or two manifests, picks a candidate and stores it in the slot of its
 * mode; update_install reads that same slot, so a check in the same mode has to come first. The
 * beta setting lives behind the state's settings path and is used by inline commands and tasks
 * alike. Pool jobs capture the Updates by shared_ptr, which keeps it alive while they run.
 * add_update_bodies binds the command names to their bodies.
 */
#include "desktop/update/commands/update_commands.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/invariant.h"
#include "base/json/builder.h"
#include "base/json/read.h"
#include "base/json/write.h"
#include "base/log.h"
#include "desktop/commands/command_bodies.h"

namespace orvek::desktop::commands {

namespace {

using update::CheckResult;
using update::UpdateCandidate;
using update::UpdateMode;

// Handed to the error for an unknown word. read_mode compares against its own literals, so the two
// lists have to be kept in step.
constexpr std::array<std::string_view, 2> kModes = {"normal", "stable"};

json::ReadResult<UpdateMode> read_mode(const json::Value& v) {
  json::ReadResult<std::string> s = json::read_string(v, kCommandRead);
  if (!s) return std::unexpected(s.error());
  if (*s == "normal") return UpdateMode::normal;
  if (*s == "stable") return UpdateMode::stable;
  return std::unexpected(json::unknown_variant(*s, kModes));
}

// Missing notes become an empty string, and a version that does not parse counts as no pre-release
// instead of failing the reply. Version 1.2.0-beta.1 without notes gives
// {"version":"1.2.0-beta.1","notes":"","prerelease":true}.
std::string offer_json(const UpdateCandidate& c) {
  const auto v = update::parse_version(c.version);
  std::string out = "{\"version\":";
  json::append_string(out, c.version);
  out += ",\"notes\":";
  json::append_string(out, c.notes.value_or(""));
  out += ",\"prerelease\":";
  out += v && v->prerelease() ? "true" : "false";
  out += '}';
  return out;
}

// Returns a reference, so a set or get by the caller acts on the shared state itself. Whatever is
// not normal maps to pending_stable; a third mode would share that slot unless it is given its own
// case.
update::CandidateSlot& slot_of(update::UpdateState& state, UpdateMode mode) {
  return mode == UpdateMode::normal ? state.pending : state.pending_stable;
}

void update_settings(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.updates, "updates")) return;
  const auto running = update::parse_version(ctx.updates->env.current_version);
  std::string out = "{\"beta\":";
  out += update::load_update_settings(ctx.updates->state->settings_path) ? "true" : "false";
  out += ",\"current_prerelease\":";
  out += running && running->prerelease() ? "true" : "false";
  out += ",\"configured\":";
  out += update::updater_config(ctx.updates->env.section) ? "true" : "false";
  out += '}';
  call.resolve_json(std::move(out));
}

// Null is answered only once the save succeeded; a failed save rejects with its text, so the
// caller does not take the new value as stored.
void set_update_beta(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.updates, "updates")) return;
  std::optional<bool> beta = call.boolean(0);
  if (!beta) return;
  if (auto saved = update::save_update_settings(ctx.updates->state->settings_path, *beta); !saved) {
    call.reject_text(update::save_failed_text(saved.error()));
    return;
  }
  call.resolve_null();
}

void updater_configured(const CommandContext& ctx, Call& call) {
  if (!call.has(ctx.updates, "updates")) return;
  call.resolve_json(update::updater_config(ctx.updates->env.section) ? "true" : "false");
}

// Resolves to the offer, or to null when there is no endpoint or no candidate. The context is held
// by value and so lives in the coroutine frame across suspensions; call is only a reference and
// must outlive the task.
Task<void> update_check(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->updates, "updates")) co_return;
  std::optional<UpdateMode> mode = call.arg(0, read_mode);
  if (!mode) co_return;
  std::shared_ptr<const update::Updates> updates = ctx->updates;
  std::optional<std::string> url = update::first_endpoint(updates->env.section);
  if (!url) {
    call.resolve_null();
    co_return;
  }

  std::optional<UpdateCandidate> chosen;
  if (*mode == UpdateMode::stable) {
    Task<std::optional<CheckResult>> checking =
        on_pool(*ctx, call, [updates, url] { return update::check_manifest(updates->env, *url, UpdateMode::stable); });
    std::optional<CheckResult> result = co_await std::move(checking);
    // Two layers: an empty optional means on_pool has no result to hand over, and the task ends
    // without answering here; the expected inside carries the check's own error text.
    if (!result) co_return;
    if (!*result) {
      call.reject_text(result->error());
      co_return;
    }
    chosen = std::move(**result);
  } else {
    std::optional<std::string> beta_url;
    // The setting is read anew for each normal check, so a change takes effect at the next one
    // without a restart.
    if (update::load_update_settings(updates->state->settings_path)) beta_url = update::update_manifest_url(*url);
    // Both manifests are fetched at once; the task waits for both.
    JoinHandle<CheckResult> regular_job = spawn_blocking(ctx->runtime->blocking(), [updates, url] {
      return update::check_manifest(updates->env, *url, UpdateMode::normal);
    });
    std::optional<JoinHandle<CheckResult>> beta_job;
    if (beta_url)
      beta_job.emplace(spawn_blocking(ctx->runtime->blocking(), [updates, beta_url] {
        return update::check_manifest(updates->env, *beta_url, UpdateMode::normal);
      }));
    Task<Outcome<CheckResult>> regular_wait = regular_job.join();
    Outcome<CheckResult> regular = co_await std::move(regular_wait);
    std::optional<Outcome<CheckResult>> beta;
    if (beta_job) {
      Task<Outcome<CheckResult>> beta_wait = beta_job->join();
      beta = co_await std::move(beta_wait);
    }
    // Results are judged only after both joins, so an early return cannot leave the beta job
    // unjoined. The outer error is that of the job itself; the check's error sits one layer
    // further in.
    if (!regular) {
      call.reject_text(regular.error().description());
      co_return;
    }
    // A beta job that failed as a job rejects the command, whereas a beta check that ran and
    // returned an error is only logged below.
    if (beta && !*beta) {
      call.reject_text(beta->error().description());
      co_return;
    }
    std::optional<UpdateCandidate> beta_candidate;
    if (beta) {
      // Each star peels one layer: the optional around the outcome, the outcome of the job, then
      // the check's expected, whose value is an optional candidate. Success without a candidate
      // therefore leaves beta_candidate empty.
      if (**beta) beta_candidate = std::move(***beta);
      else log::info(update::kLogTarget, "ベータの案内を取得できない（候補なしとして扱う）: {}", (**beta).error());
    }
    // A failed regular check rejects even when the beta check found a candidate.
    if (!*regular) {
      call.reject_text(regular->error());
      co_return;
    }
    chosen = update::choose_candidate(std::move(**regular), std::move(beta_candidate));
  }
  // Stored before the reply goes out, so an install sent in answer to the offer finds it. An empty
  // result is stored as well and replaces the offer of an earlier check in this mode.
  slot_of(*updates->state, *mode).set(chosen);
  if (chosen) call.resolve_json(offer_json(*chosen));
  else call.resolve_null();
}

// The result of the send is dropped, so a progress message that fails does not stop the download.
void send_progress(shell::Channel& channel, std::string json) { (void)channel.send(std::move(json)); }

Task<void> update_install(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->updates, "updates")) co_return;
  std::optional<UpdateMode> mode = call.arg(0, read_mode);
  if (!mode) co_return;
  // The second declared argument is the channel. Its key is taken from the command's spec, so the
  // lookup and both error texts use the same name.
  const std::string_view channel_key = call.spec().keys[1].key;
  json::ReadResult<std::shared_ptr<shell::Channel>> channel = call.invocation().channel(channel_key);
  if (!channel) {
    call.reject_text(call.invocation().args().find(channel_key)
                         ? registry::invalid_args_text(channel_key, call.command(), channel.error().message)
                         : registry::missing_key_text(call.command(), channel_key));
    co_return;
  }
  std::shared_ptr<const update::Updates> updates = ctx->updates;
  // The job works on this local candidate, so a check that changes the slot meanwhile does not
  // change what is installed.
  std::optional<UpdateCandidate> candidate = slot_of(*updates->state, *mode).get();
  if (!candidate) {
    call.reject_text(update::kNoCandidateText);
    co_return;
  }
  log::info(update::kLogTarget, "更新を入れる: {} → {}", candidate->current_version, candidate->version);

  Task<std::optional<std::expected<void, std::string>>> installing = on_pool(
      *ctx, call, [updates, mode = *mode, c = *candidate, ch = *channel]() -> std::expected<void, std::string> {
        bool started = false;
        update::DownloadHooks hooks;
        // Sends "started" once, just before the first progress event. Calls with chunks 1000 and
        // 2000 and a total of 3000 send started 3000, progress 1000, progress 2000. The hooks
        // capture locals by reference and must not be called after this job has returned.
        hooks.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          if (!started) {
            started = true;
            send_progress(*ch, total ? fmt::format("{{\"event\":\"started\",\"total\":{}}}", *total)
                                     : std::string("{\"event\":\"started\",\"total\":null}"));
          }
          send_progress(*ch, fmt::format("{{\"event\":\"progress\",\"chunk\":{}}}", chunk));
        };
        hooks.on_finished = [&] { send_progress(*ch, "{\"event\":\"finished\"}"); };
        auto bytes = update::download(updates->env, c, hooks);
        if (!bytes) return std::unexpected(bytes.error());

        // Back from the beta line: the setting goes off only once the whole release arrived and verified.
        const std::filesystem::path& settings = updates->state->settings_path;
        // Records that this run turned the setting off, so the rollback undoes only its own change
        // and never turns on a setting that was already off.
        bool switched_off = false;
        if (mode == UpdateMode::stable && update::load_update_settings(settings)) {
          // Saving comes before installing: if the setting cannot be stored, the job ends with
          // nothing installed.
          if (auto saved = update::save_update_settings(settings, false); !saved)
            return std::unexpected(update::save_failed_text(saved.error()));
          switched_off = true;
        }
        auto installed = update::install(updates->env, *bytes);
        if (!installed && switched_off) {
          // A failed restore is only logged; the caller still receives the install error, which is
          // the cause.
          if (auto restored = update::save_update_settings(settings, true); !restored)
            log::error(update::kLogTarget, "ベータを受け取る設定を元に戻せない: {}", restored.error());
        }
        return installed;
      });
  std::optional<std::expected<void, std::string>> outcome = co_await std::move(installing);
  if (!outcome) co_return;
  if (!*outcome) {
    log::error(update::kLogTarget, "更新のインストールに失敗: {}", outcome->error());
    call.reject_text(outcome->error());
    co_return;
  }
  call.resolve_null();
}

}  // namespace

void add_update_bodies(CommandBodies& b) {
  // The first pair names its type so that the list's element type can be deduced; the other
  // entries convert to it. A refused registration is treated as a broken invariant, not as an
  // error to pass on.
  for (auto [name, body] : {std::pair<std::string_view, InlineBody>{"update_settings", update_settings},
                            {"set_update_beta", set_update_beta},
                            {"updater_configured", updater_configured}})
    if (auto added = b.add_inline(name, body); !added) broken_invariant(added.error());
  for (auto [name, body] : {std::pair<std::string_view, TaskBody>{"update_check", update_check},
                            {"update_install", update_install}})
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
