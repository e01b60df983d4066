#pragma once
// The program's version, as the page, the web console and the update check name it (Semantic Versioning text).

#include <string_view>

namespace orvek {

inline constexpr std::string_view kProgramVersion = "1.1.0";

}  // namespace orvek
