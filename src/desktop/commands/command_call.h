#pragma once
// One accepted call as a command body sees it: the invocation with its row of the command table, and the
// reading of the row's keys with the desktop's rejection texts. The first failed read answers the call; the
// body then stops, having done nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/read.h"
#include "base/json/value.h"
#include "commands/params.h"
#include "commands/registry.h"
#include "commands/replies.h"
#include "desktop/shell/invocation.h"

namespace orvek::desktop {
// The page's command table, shared with the web console.
namespace registry = ::orvek::commands;
}  // namespace orvek::desktop

namespace orvek::desktop::commands {

// How the desktop names what it found (a null is "unit value").
inline constexpr const json::ReadContext& kCommandRead = registry::kDesktopRead;

// A registered object the set-up did not provide.
std::string missing_state_text(std::string_view command, std::string_view param);

class Call {
 public:
  Call(shell::Invocation& invocation, const registry::Command& spec) : inv_(invocation), spec_(spec) {}

  shell::Invocation& invocation() { return inv_; }
  const registry::Command& spec() const { return spec_; }
  std::string_view command() const { return spec_.name; }

  // Reads the row's key `i` with read(value) -> json::ReadResult<T>. A missing key reads as null when its type
  // takes null and rejects with the missing-key text otherwise; a failed read rejects with the invalid-args text.
  // Nothing when the call was rejected.
  template <class F>
  auto arg(std::size_t i, F&& read)
      -> std::optional<typename std::invoke_result_t<F&, const json::Value&>::value_type> {
    using T = typename std::invoke_result_t<F&, const json::Value&>::value_type;
    std::expected<T, std::string> r = registry::read_key(inv_.args(), spec_.keys[i], spec_.name, read);
    if (!r) {
      inv_.reject(json::Value(std::move(r.error())));
      return std::nullopt;
    }
    return std::optional<T>(std::move(*r));
  }

  std::optional<std::string> text(std::size_t i);
  std::optional<std::optional<std::string>> text_or_null(std::size_t i);
  std::optional<bool> boolean(std::size_t i);
  std::optional<std::uint64_t> integer(std::size_t i);
  std::optional<std::optional<std::vector<std::string>>> text_list_or_null(std::size_t i);
  std::optional<std::optional<bool>> bool_or_null(std::size_t i);

  // True when the registered object is there; otherwise rejects the call naming the parameter.
  template <class P>
  bool has(const P& object, std::string_view param) {
    if (object) return true;
    inv_.reject(json::Value(missing_state_text(spec_.name, param)));
    return false;
  }

  bool resolve_null() { return inv_.resolve(json::Value()); }
  bool resolve_json(std::string text) { return inv_.resolve_json(std::move(text)); }
  bool reject_text(std::string_view text) { return inv_.reject(json::Value(text)); }
  bool reject_json(std::string text) { return inv_.reject_json(std::move(text)); }

 private:
  shell::Invocation& inv_;
  const registry::Command& spec_;
};

// A command's reply as the page's answer: 200 resolves with its JSON,
// any other status rejects with it (a message, the configuration error list, the preset errors or the import
// refusal).
void answer(Call& call, registry::Reply reply);

}  // namespace orvek::desktop::commands
