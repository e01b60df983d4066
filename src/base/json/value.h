#pragma once
// A JSON value that keeps numbers exactly as they were written: a non-negative integer, a negative integer and a
// float are three kinds, because readers refuse 3.0 where they take 3. Objects hold their members sorted by key,
// each key once (a repeated key keeps its last value), so every reader sees members in ascending byte order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvek::json {

class Value;
struct Member;

using Array = std::vector<Value>;

// Members sorted by key in ascending byte order, keys unique.
class Object {
 public:
  Object() = default;
  Object(std::initializer_list<Member> members);

  // Takes members in any order; a later member replaces an earlier one with the same key.
  static Object from_members(std::vector<Member> members);
  // The same from a range whose members are moved from (pointers or deque iterators).
  template <typename It>
  static Object from_range(It first, It last);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const Member* begin() const;
  const Member* end() const;
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;
};

enum class Kind : std::uint8_t { null, boolean, u64, i64, f64, string, array, object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Integers keep their sign class: a non-negative integer is always u64, a negative one i64.
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i);
    else v_ = i;
  }
  Value(unsigned u) : Value(static_cast<std::uint64_t>(u)) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::u64 || kind() == Kind::i64 || kind() == Kind::f64; }
  bool is_integer() const { return kind() == Kind::u64 || kind() == Kind::i64; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Unchecked accessors: call only after testing the kind.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a 64-bit float (nearest value).
  double to_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Makes the value an empty string and returns it, for filling in place.
  std::string& emplace_string() { return v_.emplace<std::string>(); }

  // Member lookup on an object; nullptr for a missing key or a value that is not an object.
  const Value* find(std::string_view key) const;

  // Structural equality; numbers compare by kind and value, so 1 and 1.0 differ.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

inline const Member* Object::begin() const { return members_.data(); }
inline const Member* Object::end() const { return members_.data() + members_.size(); }

}  // namespace orvek::json
