/*
 * Turns one page call into at most one reply. The resolve and reject methods wrap their value in
 * an Answer, and all of them pass through answer(), which uses up the responder. The two envelope
 * functions build the reply text by plain concatenation, while channel() maps an id found in the
 * arguments to a live channel.
 */
#include "desktop/shell/invocation.h"

#include <utility>

#include "base/json/write.h"

namespace orvek::desktop::shell {

json::ReadResult<std::uint64_t> read_channel_id(const json::Value& v) {
  const json::Value* id = v.is_object() ? v.find(kChannelKey) : nullptr;
  if (!id || id->kind() != json::Kind::u64) return std::unexpected(json::invalid_type(v, "a channel"));
  return id->as_u64();
}

std::string envelope_text(const JsonAnswer& answer) {
  std::string out;
  // 24 covers the longest wrapper: 20 characters for the error prefix plus the closing brace.
  out.reserve(answer.json.size() + 24);
  out += answer.ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += answer.json;
  out += '}';
  return out;
}

std::string bytes_envelope_text(std::string_view base64) {
  std::string out = R"({"ok":true,"bytes":")";
  // Needs no escaping, since the Base64 alphabet has neither quotes nor backslashes.
  out += base64;
  out += "\"}";
  return out;
}

// Arguments that are not an object become an empty one, so channel() can look up keys without
// checking the kind.
Invocation::Invocation(std::string command, json::Value args, std::string window, Responder respond,
                       ChannelMaker channels)
    : command_(std::move(command)),
      args_(args.is_object() ? std::move(args) : json::Value(json::Object{})),
      window_(std::move(window)),
      respond_(std::move(respond)),
      channels_(std::move(channels)) {}

bool Invocation::answer(Answer a) {
  if (!respond_) return false;
  auto respond = std::move(respond_);
  // Cleared before the call, so answered() is already true while the responder runs and a nested
  // answer returns false.
  respond_ = nullptr;
  respond(std::move(a));
  return true;
}

bool Invocation::resolve(const json::Value& value) { return answer(JsonAnswer{true, json::write_compact(value)}); }
bool Invocation::resolve_json(std::string json_text) { return answer(JsonAnswer{true, std::move(json_text)}); }
bool Invocation::resolve_bytes(std::vector<std::uint8_t> bytes) { return answer(BytesAnswer{std::move(bytes)}); }
bool Invocation::reject(const json::Value& error) { return answer(JsonAnswer{false, json::write_compact(error)}); }
bool Invocation::reject_json(std::string json_text) { return answer(JsonAnswer{false, std::move(json_text)}); }

json::ReadResult<std::shared_ptr<Channel>> Invocation::channel(std::string_view key) const {
  const json::Value* v = args_.find(key);
  if (!v) return std::unexpected(json::missing_field(key));
  auto id = read_channel_id(*v);
  if (!id) return std::unexpected(id.error());
  // Without a channel maker, each id ends in the same error as an unknown one.
  std::shared_ptr<Channel> ch = channels_ ? channels_(*id) : nullptr;
  if (!ch) return std::unexpected(json::ReadError{"no channel of this page has that id"});
  return ch;
}

}  // namespace orvek::desktop::shell
