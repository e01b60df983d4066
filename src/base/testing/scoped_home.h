#pragma once
// HOME pointed elsewhere for as long as this lives (the default output folder lies under it); the former value,
// or its absence, comes back when it ends.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace orvek::testing {

class ScopedHome {
 public:
  ScopedHome() = default;
  explicit ScopedHome(const std::filesystem::path& home) { set(home); }
  ~ScopedHome() {
    if (!changed_) return;
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  void set(const std::filesystem::path& home) {
    if (!changed_) {
      const char* now = std::getenv("HOME");
      saved_ = now ? std::optional<std::string>(now) : std::nullopt;
      changed_ = true;
    }
    ::setenv("HOME", home.c_str(), 1);
  }

 private:
  bool changed_ = false;
  std::optional<std::string> saved_;
};

}  // namespace orvek::testing
