#pragma once
// Builds a Value through the same calls as Writer, so one description of a record serves both the text written
// directly (keys in the record's order) and the generic value (keys sorted, 32-bit floats widened to 64 bits).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace orvek::json {

class ValueBuilder {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void u64(std::uint64_t v) { put(Value(v)); }
  void i64(std::int64_t v) { put(Value(v)); }
  void f64(double v) { put(Value(v)); }
  void f32(float v) { put(Value(static_cast<double>(v))); }
  void string(std::string_view s) { put(Value(s)); }
  void value(const Value& v) { put(v); }

  // The finished value; the builder is empty afterwards.
  Value take();

 private:
  void put(Value v);

  struct Frame {
    Value container;
    std::string key;
  };
  std::vector<Frame> stack_;
  Value root_;
};

}  // namespace orvek::json
