#pragma once
// The LHA test archives (made by a real compressor, see scripts/make_lha_fixtures.sh).

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/build_paths.h"

namespace orvek::datalink::testing {

inline std::vector<std::uint8_t> lha_fixture(const std::string& name) {
  std::ifstream f(std::string(build_paths::source_dir) + "/src/core/tavel/datalink/tests/data/lha/" + name,
                  std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace orvek::datalink::testing
