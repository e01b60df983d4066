#pragma once
// JSON text out: the number forms every road shares, string escaping, and a streaming writer that puts keys in
// the order the caller gives (records written directly) or, fed a Value, in the Value's ascending key order.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace orvek::json {

// Shortest decimal text that reads back to the same value of the float's own width. Plain decimal inside
// 1e-5 <= |v| < 1e16 (f64) or 1e-6 <= |v| < 1e13 (f32), a whole value keeping ".0"; otherwise the exponent form
// "1e-7", "2.5e-9", "1e+16" (the exponent's sign always written). Zero is "0.0" or "-0.0". Not finite: "null".
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);
std::string f64_text(double v);
std::string f32_text(float v);

void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

// A JSON string: only the quotation mark, the reverse solidus and control characters are escaped
// (\b \t \n \f \r by letter, the others as \u00xx); everything else, non-ASCII included, is copied as UTF-8.
void append_string(std::string& out, std::string_view s);
// The number of bytes append_string writes for `s`, quotation marks included; lets a writer of many texts size its
// buffer once.
std::size_t escaped_size(std::string_view s);

// JSON text as ASCII: every non-ASCII character written as \uXXXX (a surrogate pair above U+FFFF), the rest
// copied, so the text reads back to the same value. Bytes that do not decode as UTF-8 are copied as they are.
void append_ascii(std::string& out, std::string_view json_text);

class Writer {
 public:
  enum class Style {
    compact,   // no white space at all
    indented,  // two spaces per level, ": " after keys, "{}" and "[]" when empty, no final line break
  };

  explicit Writer(std::string& out, Style style = Style::compact);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);
  void f32(float v);
  // An array of f32 values, the same text as f32() for each between begin_array() and end_array(), sized and
  // written in one go (spectrum rows of thousands of bins).
  void f32_array(std::span<const float> values);
  // Text that is already valid UTF-8.
  void string(std::string_view s);
  // A whole value, objects in their sorted key order.
  void value(const Value& v);

 private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent();

  std::string& out_;
  Style style_;
  // Per open container: whether it has had an element yet.
  std::vector<char> has_items_;
  bool after_key_ = false;
};

std::string write_compact(const Value& v);
// Appends to `out`, so that a caller writing many values reuses one buffer.
void write_compact(const Value& v, std::string& out);
std::string write_indented(const Value& v);

}  // namespace orvek::json
