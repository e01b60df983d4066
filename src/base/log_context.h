#pragma once
// Records that carry a context beside their text: which of several alike writers wrote it (a page's peer, a
// window), when their texts and targets are the same. The log line shows it after the target, in brackets; the
// text stays as it is.
//
//   log::warn_in("web 127.0.0.1:50514", "orvek_app_core::events", "フロントが追いつかず {} 件…", n);
//   … warn orvek_app_core::events [web 127.0.0.1:50514]: フロントが追いつかず 3 件…

#include <string_view>
#include <utility>

#include "base/log.h"

namespace orvek::log {

// Hands one finished record with its context to the outputs.
void write_in(Level level, std::string_view context, std::string_view target, std::string_view text);

template <class... Args>
void warn_in(std::string_view context, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (should_log(Level::Warn)) write_in(Level::Warn, context, target, fmt::format(f, std::forward<Args>(args)...));
}

// The context of the record being written on this thread, for outputs of our own; empty without one.
std::string_view record_context();

}  // namespace orvek::log
