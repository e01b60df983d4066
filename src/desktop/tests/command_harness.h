#pragma once
// Calls into the command handler as the shell makes them: a name, an argument object written as JSON text, and
// the one answer the call gets, caught whichever thread gives it.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "desktop/shell/invocation.h"
#include "desktop/shell/shell.h"

namespace orvek::desktop::testing {

struct PageAnswer {
  bool ok = false;
  std::string json;  // the value or the error, compact JSON; Base64-free bytes for a bytes answer
  bool bytes = false;
  std::thread::id thread;  // the thread that answered
  bool operator==(const PageAnswer& o) const { return ok == o.ok && json == o.json && bytes == o.bytes; }
};

inline std::ostream& operator<<(std::ostream& os, const PageAnswer& a) {
  return os << (a.ok ? "ok " : "rejected ") << a.json;
}

inline PageAnswer resolved(std::string json) { return {true, std::move(json), false, {}}; }
inline PageAnswer rejected(std::string json) { return {false, std::move(json), false, {}}; }
inline PageAnswer rejected_text(std::string_view text) { return rejected(json::write_compact(json::Value(text))); }

// One call in flight: whether the handler took it, and its answer once given.
struct PendingCall {
  bool taken = false;
  std::shared_ptr<std::promise<PageAnswer>> promise = std::make_shared<std::promise<PageAnswer>>();
  std::shared_future<PageAnswer> answer = promise->get_future().share();
  // Answered already (inline commands answer before the handler returns).
  bool ready() const { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  PageAnswer get() const { return answer.get(); }
};

inline json::Value args_of(std::string_view args_json) {
  auto parsed = json::parse(args_json);
  if (!parsed) throw std::runtime_error("bad test arguments: " + std::string(args_json));
  return std::move(*parsed);
}

inline PendingCall start_call(const shell::InvokeHandler& handler, std::string name, std::string_view args_json = "{}") {
  PendingCall pending;
  shell::Invocation inv(std::move(name), args_of(args_json), "main", [p = pending.promise](shell::Answer a) {
    PageAnswer out;
    out.thread = std::this_thread::get_id();
    if (auto* j = std::get_if<shell::JsonAnswer>(&a)) {
      out.ok = j->ok;
      out.json = std::move(j->json);
    } else {
      const auto& b = std::get<shell::BytesAnswer>(a).bytes;
      out.ok = true;
      out.bytes = true;
      out.json.assign(b.begin(), b.end());
    }
    p->set_value(std::move(out));
  });
  pending.taken = handler(inv);
  return pending;
}

// An inline call: taken and answered before the handler returned.
inline PageAnswer call_now(const shell::InvokeHandler& handler, std::string name, std::string_view args_json = "{}") {
  PendingCall c = start_call(handler, name, args_json);
  EXPECT_TRUE(c.taken) << name;
  EXPECT_TRUE(c.ready()) << name << " was not answered inline";
  if (!c.ready()) return {};
  return c.get();
}

// A task call: taken at once, its answer waited for.
inline PageAnswer call_task(const shell::InvokeHandler& handler, std::string name, std::string_view args_json = "{}") {
  PendingCall c = start_call(handler, name, args_json);
  EXPECT_TRUE(c.taken) << name;
  if (!c.taken) return {};
  return c.get();
}

}  // namespace orvek::desktop::testing
