#pragma once
// Reading the items of a channel's traffic list from the plan.

#include <expected>
#include <random>
#include <string>

#include "base/toml.h"
#include "traffic.h"

namespace orvek::txgen {

// Reads one item of a channel's `traffic` list; `where` names it in failures ("channel \"d1\" traffic 3"),
// which name the key and the value. Fields not given are drawn from `rng`.
std::expected<TrafficItem, std::string> read_traffic_item(const toml::table& t, LinkKind link, const std::string& where,
                                                          std::mt19937_64& rng);

}  // namespace orvek::txgen
