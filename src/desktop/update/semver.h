#pragma once
// Semantic versions as release manifests write them, and their order: major, minor, patch, then the pre-release
// identifiers (a version without them is above any pre-release of the same numbers), the build metadata breaking
// any remaining tie.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::desktop::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
  bool prerelease() const { return !pre.empty(); }
};

// Strict Semantic Versioning 2.0.0 text; nothing around it.
std::optional<Version> parse_version(std::string_view text);

// <0, 0, >0: precedence without the build metadata.
int compare_precedence(const Version& a, const Version& b);
// Precedence, then the build metadata: none is below any, identifiers compared as pre-release ones are.
int compare_build(const Version& a, const Version& b);

}  // namespace orvek::desktop::update
