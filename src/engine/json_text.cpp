/*
 * Walks a JSON value recursively, either to test its strings and keys for valid UTF-8 or to build
 * a repaired copy. write_value runs the test first, so the copy is made only for a value that
 * fails it.
 */
#include "engine/json_text.h"

#include <utility>
#include <vector>

namespace orvek::engine {

// Stops at the first bad string or key; stack use grows with the value's nesting depth.
bool value_is_valid_utf8(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::string:
      return json::valid_utf8(v.as_string());
    case json::Kind::array:
      for (const auto& e : v.as_array())
        if (!value_is_valid_utf8(e)) return false;
      return true;
    case json::Kind::object:
      for (const auto& m : v.as_object())
        if (!json::valid_utf8(m.key) || !value_is_valid_utf8(m.value)) return false;
      return true;
    case json::Kind::null:
    case json::Kind::boolean:
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64:
      return true;
  }
  return true;
}

json::Value repaired_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::string:
      return json::Value(utf8_lossy(v.as_string()));
    case json::Kind::array: {
      json::Array out;
      out.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) out.push_back(repaired_value(e));
      return json::Value(std::move(out));
    }
    case json::Kind::object: {
      std::vector<json::Member> members;
      members.reserve(v.as_object().size());
      for (const auto& m : v.as_object()) members.push_back({utf8_lossy(m.key), repaired_value(m.value)});
      // Repair can make keys collide or change their order: "\xff" and "\xfe" both become U+FFFD,
      // so the members may arrive here unsorted and with duplicates.
      return json::Value(json::Object::from_members(std::move(members)));
    }
    case json::Kind::null:
    case json::Kind::boolean:
    case json::Kind::u64:
    case json::Kind::i64:
    case json::Kind::f64:
      return v;
  }
  return v;
}

}  // namespace orvek::engine
