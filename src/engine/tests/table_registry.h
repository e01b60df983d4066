#pragma once
// The table registry of a test program: set once, with one (empty) set "orv-std", whichever test asks first.

#include <memory>

#include "core/tavel/datalink/table_loading.h"

namespace orvek::engine::testing {

inline std::shared_ptr<const datalink::TableSet> registry_set() {
  static const std::shared_ptr<const datalink::TableSet> set = [] {
    datalink::DataTables t;
    t.sets["orv-std"] = std::make_shared<const datalink::TableSet>();
    (void)datalink::set_data_tables(std::move(t));
    return datalink::data_tables()->sets.at("orv-std");
  }();
  return set;
}

}  // namespace orvek::engine::testing
