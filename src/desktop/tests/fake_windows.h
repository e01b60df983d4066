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

  // Opens the window (refused when its label is open or creation is set to fail), keeping what was asked.
  std::expected<void, std::string> create_window(shell::WindowConfig config) override {
    std::lock_guard lock(mutex_);
    created_.push_back(config);
    if (!create_failure_.empty()) return std::unexpected(create_failure_);
    if (!windows_.try_emplace(config.label).second) return std::unexpected("ウィンドウ " + config.label + " はもう開いている");
    return {};
  }
  std::expected<void, std::string> unminimize(std::string_view label) override {
    std::lock_guard lock(mutex_);
    requests_.push_back("unminimize " + std::string(label));
    if (refuse_unminimize_) return std::unexpected(std::string("戻せない"));
    return {};
  }
  std::expected<void, std::string> focus(std::string_view label) override {
    std::lock_guard lock(mutex_);
    requests_.push_back("focus " + std::string(label));
    if (!focus_failure_.empty()) return std::unexpected(focus_failure_);
    return {};
  }

  void fail_creation(std::string why) {
    std::lock_guard lock(mutex_);
    create_failure_ = std::move(why);
  }
  void fail_focus(std::string why) {
    std::lock_guard lock(mutex_);
    focus_failure_ = std::move(why);
  }
  void refuse_unminimize() {
    std::lock_guard lock(mutex_);
    refuse_unminimize_ = true;
  }
  std::vector<shell::WindowConfig> created() {
    std::lock_guard lock(mutex_);
    return created_;
  }
  // "unminimize settings", "focus settings", in the order asked.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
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
  std::vector<shell::WindowConfig> created_;
  std::vector<std::string> requests_;
  std::string create_failure_;
  std::string focus_failure_;
  bool refuse_unminimize_ = false;
};

}  // namespace orvek::desktop::testing
