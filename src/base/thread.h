#pragma once
// Named threads whose bodies never let an exception out, their joins (plain or with a time limit), and a
// fan-out that runs one short-lived thread per item and collects the results in item order.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/platform/thread.h"

namespace orvek {

// What a thread body that threw is reported as when the thrown value carries no text.
inline constexpr std::string_view kUnknownPanic = "不明な panic";

// The text of a thrown value: what() of an exception, a thrown text itself, else kUnknownPanic.
std::string panic_text(std::exception_ptr e);

// How a thread ended: normally, or with the text of what its body threw.
using ThreadEnd = std::expected<void, std::string>;

class Joinable {
 public:
  Joinable() = default;
  Joinable(const Joinable&) = delete;
  Joinable& operator=(const Joinable&) = delete;
  Joinable(Joinable&& other) noexcept : state_(std::move(other.state_)), native_(other.native_) {}
  Joinable& operator=(Joinable&& other) noexcept;
  // A thread still attached is joined: no thread outlives its handle unless join_for let it go.
  ~Joinable();

  bool joinable() const { return state_ != nullptr; }
  // Whether the body has returned (or thrown) and released its captures.
  bool finished() const;
  // Waits for the thread. Joining a handle that holds no thread gives a normal end.
  ThreadEnd join();
  // Waits at most `limit`, looking every 10 ms; past it the thread is let go (it owns what it captured and ends
  // on its own) and the result is nothing.
  std::optional<ThreadEnd> join_for(std::chrono::nanoseconds limit, MonotonicClock& clock = real_monotonic_clock());

  struct State;

 private:
  friend std::expected<Joinable, std::string> spawn_thread(std::string_view, std::move_only_function<void()>,
                                                           std::size_t);
  std::shared_ptr<State> state_;
  platform::NativeThread native_;
};

// Starts `body` on a thread named `name` (cut to the system's 15 bytes at a character boundary; an empty name
// leaves the thread unnamed). `stack_size` 0 takes the platform's default. On failure the system's text.
std::expected<Joinable, std::string> spawn_thread(std::string_view name, std::move_only_function<void()> body,
                                                  std::size_t stack_size = 0);
inline std::expected<Joinable, std::string> spawn_named(std::string_view name, std::move_only_function<void()> body,
                                                        std::size_t stack_size = 0) {
  return spawn_thread(name, std::move(body), stack_size);
}

// Runs `work(item)` for every item, each on its own unnamed thread, all at once; joins them in item order (also
// when leaving early) and gives per item the result or a failure text: what the work threw, or why its thread
// could not be started. `work` is called from several threads at once.
template <class Item, class Work>
auto fan_out(std::span<Item> items, const Work& work)
    -> std::vector<std::variant<std::invoke_result_t<const Work&, Item&>, std::string>> {
  using R = std::invoke_result_t<const Work&, Item&>;
  std::vector<std::optional<R>> results(items.size());
  std::vector<std::expected<Joinable, std::string>> threads;
  threads.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    threads.push_back(spawn_thread({}, [&results, &items, &work, i] { results[i].emplace(work(items[i])); }));

  std::vector<std::variant<R, std::string>> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!threads[i]) {
      out.emplace_back(std::in_place_index<1>, std::move(threads[i].error()));
      continue;
    }
    if (ThreadEnd end = threads[i]->join(); !end)
      out.emplace_back(std::in_place_index<1>, std::move(end.error()));
    else
      out.emplace_back(std::in_place_index<0>, std::move(*results[i]));
  }
  return out;
}

}  // namespace orvek
