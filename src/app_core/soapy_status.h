#pragma once
// The state of the SoapySDR library as the status operation reports it: loaded (with its versions and where it
// came from), not found, or failed to load (with the loader's message).

#include <string>
#include <variant>

namespace orvek::app {

struct SoapyStatus {
  struct Loaded {
    std::string lib_version;
    std::string abi_version;
    std::string path;
    bool operator==(const Loaded&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  std::variant<Loaded, NotFound, Error> kind;
  bool operator==(const SoapyStatus&) const = default;
};

}  // namespace orvek::app
