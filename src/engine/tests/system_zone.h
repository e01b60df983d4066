#pragma once
// Tests that read local times in a named zone set TZ for their run; the caller's zone comes back afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvek::engine::testing {

class SystemZoneScope {
 public:
  SystemZoneScope() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  ~SystemZoneScope() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  SystemZoneScope(const SystemZoneScope&) = delete;
  SystemZoneScope& operator=(const SystemZoneScope&) = delete;

  static void use(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace orvek::engine::testing
