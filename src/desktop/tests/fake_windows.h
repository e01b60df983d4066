#pragma once
// A shell of labelled windows without GTK: each open window keeps the shell events it received; close requests are
// recorded and close the window unless the shell is told to refuse them; emits can be made to fail.

#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app_events.h"

namespace orvek::desktop::testing {

struct Heard {
  std::string event;
  std::string payload;
  bool operator==(const Heard&) const = default;
};

class FakeWindows : public WindowShell {
 public:
  explicit FakeWindows(std::vector<std::string> labels) {
    for (auto& l : labels) windows_[std::move(l)];
  }

  bool emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    ++emits_;
    changed_.notify_all();
    if (failing_emits_ > 0) {
      --failing_emits_;
      return false;
    }
    for (auto& [label, heard] : windows_) heard.push_back({std::string(event), payload_json});
    return true;
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }
  std::expected<void, std::string> close_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    close_requests_.emplace_back(label);
    if (refuse_close_) return std::unexpected(std::string("閉じられない"));
    if (windows_.erase(std::string(label)) == 0) return std::unexpected(std::string("ない"));
    return {};
  }

  void fail_next_emits(int n) {
    std::lock_guard lock(mutex_);
    failing_emits_ = n;
  }
  void refuse_close() {
    std::lock_guard lock(mutex_);
    refuse_close_ = true;
  }
  // What a window heard once at least `n` emits were made (the failed ones count).
  std::vector<Heard> heard_after(std::size_t n, const std::string& label) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return emits_ >= n; }))
        << "only " << emits_ << " of " << n << " emits";
    return windows_[label];
  }
  std::vector<std::string> close_requests() {
    std::lock_guard lock(mutex_);
    return close_requests_;
  }
  std::vector<std::string> open_windows() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto& [label, heard] : windows_) out.push_back(label);
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<Heard>> windows_;
  std::vector<std::string> close_requests_;
  std::size_t emits_ = 0;
  int failing_emits_ = 0;
  bool refuse_close_ = false;
};

}  // namespace orvek::desktop::testing
