/*
 * Keeps the open containers on a stack; a finished value goes into the innermost one, or becomes
 * the root when none is open.
 */
#include "base/json/builder.h"

#include <utility>

namespace orvek::json {

void ValueBuilder::begin_object() { stack_.push_back({Value(Object()), {}}); }
void ValueBuilder::begin_array() { stack_.push_back({Value(Array()), {}}); }

void ValueBuilder::end_object() {
  Value v = std::move(stack_.back().container);
  stack_.pop_back();
  put(std::move(v));
}

// end_object pops whichever container is on top, so it closes an array just as well.
void ValueBuilder::end_array() { end_object(); }

void ValueBuilder::key(std::string_view k) { stack_.back().key = k; }

void ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.container.is_array()) f.container.as_array().push_back(std::move(v));
  else f.container.as_object().set(std::move(f.key), std::move(v));
}

Value ValueBuilder::take() { return std::exchange(root_, Value()); }

}  // namespace orvek::json
