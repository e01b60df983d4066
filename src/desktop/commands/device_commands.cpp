// Which receivers are attached and what they can do: the listing, an RTL-SDR tuner's gain steps and a SoapySDR
// device's capabilities. The device work blocks and runs on the blocking pool; none of it takes the engine lock.

#include <map>
#include <string>
#include <utility>

#include "app_core/app_state.h"
#include "app_core/ops.h"
#include "app_core/soapy_query.h"
#include "base/invariant.h"
#include "desktop/commands/query_bodies.h"
#include "sdr/soapy_caps.h"
#include "web/rpc/replies.h"

namespace orvek::desktop::commands {

namespace {

Task<void> list_devices(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  Task<sdr::DeviceListing> listing = app::ops::list_devices(ctx->state, ctx->runtime->blocking());
  const sdr::DeviceListing listed = co_await std::move(listing);
  answer(call, web::reply_device_list(listed));
}

Task<void> rtl_gains(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> serial = call.text(0);
  if (!serial) co_return;
  auto gains = app::ops::rtl_gains(ctx->state, ctx->runtime->blocking(), std::move(*serial));
  const std::expected<std::vector<float>, std::string> outcome = co_await std::move(gains);
  answer(call, web::reply_rtl_gains(outcome));
}

Task<void> soapy_caps(std::shared_ptr<const CommandContext> ctx, Call& call) {
  if (!call.has(ctx->state, "state")) co_return;
  std::optional<std::string> driver = call.text(0);
  if (!driver) co_return;
  std::optional<std::string> serial = call.text(1);
  if (!serial) co_return;
  // Every value must be a string: anything else is refused here, before a device is touched.
  std::optional<std::map<std::string, std::string>> args =
      call.arg(2, [](const json::Value& v) { return json::read_string_map(v, kCommandRead); });
  if (!args) co_return;
  auto caps = app::ops::soapy_caps(ctx->state->devices().soapy_caps, ctx->runtime->blocking(), std::move(*driver),
                                   std::move(*serial), std::move(*args));
  const std::expected<sdr::SoapyDeviceCaps, std::string> outcome = co_await std::move(caps);
  answer(call, web::reply_soapy_caps(outcome));
}

}  // namespace

void add_device_bodies(CommandBodies& b) {
  const std::pair<std::string_view, TaskBody> rows[] = {
      {"list_devices", list_devices},
      {"rtl_gains", rtl_gains},
      {"soapy_caps", soapy_caps},
  };
  for (const auto& [name, body] : rows)
    if (auto added = b.add_task(name, body); !added) broken_invariant(added.error());
}

}  // namespace orvek::desktop::commands
