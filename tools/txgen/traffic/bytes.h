#pragma once
// Byte strings as the message builders pass them around.

#include <cstdint>
#include <vector>

namespace orvek::txgen::traffic {

using Bytes = std::vector<std::uint8_t>;

}  // namespace orvek::txgen::traffic
