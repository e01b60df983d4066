/*
 * Converts one preset between TOML text and a PresetBody. Reading parses the text, turns away a
 * newer format, walks the tables through small typed readers that return a value or a one-line
 * reason, and hands the finished body to validate_preset. The first structural error ends the
 * read, while content problems are gathered and joined. Writing builds the text by hand in a fixed
 * order and does not validate, so a body that breaks the content rules can be rendered and then
 * refused on reading.
 */
#include "config/preset_file.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/json/read.h"
#include "base/toml.h"
#include "base/unicode.h"
#include "config/config.h"
#include "config/preset_validate.h"

namespace orvek::config {

namespace {

using Fail = std::unexpected<std::string>;

constexpr std::array<std::string_view, 5> kRootKeys = {"format", "label", "center_hz", "tables", "channels"};
// The positions double as the switch cases in read_channel, and "pair" must stay last because the
// required-key loop there stops one short of the end.
constexpr std::array<std::string_view, 7> kChannelKeys = {"id", "name", "freq_hz", "direction", "kind", "group", "pair"};
// Same order as the Direction enumerators: read_channel casts the index found here straight to the
// enum, so "up" at index 1 becomes Direction::Up.
constexpr std::array<std::string_view, 2> kDirectionNames = {"down", "up"};
// Same order as the ChannelKind enumerators, for the same cast.
constexpr std::array<std::string_view, 3> kKindNames = {"data", "common", "voice"};

// Empty when the node carries no source position, so callers can append the result
// unconditionally.
std::string at(const toml::node& n) {
  const auto& b = n.source().begin;
  if (!b) return {};
  return fmt::format(" at line {}, column {}", b.line, b.column);
}

std::string type_name(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::none: return "nothing";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return fmt::format("integer `{}`", *n.value<std::int64_t>());
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
  }
  return "value";
}

std::string invalid_type(const toml::node& n, std::string_view key, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for key `{}`{}", type_name(n), expected, key, at(n));
}

// The first key of the table that is not among `known`, in the order the reader keeps them.
std::optional<std::string> unknown_key(const toml::table& t, std::span<const std::string_view> known) {
  // The position reported is that of the key's value, since `v` is the value node.
  for (const auto& [k, v] : t) {
    bool found = false;
    for (auto name : known) found = found || name == k.str();
    if (!found)
      return fmt::format("unknown field `{}`, expected {}{}", k.str(), json::name_list(known), at(v));
  }
  return std::nullopt;
}

std::expected<std::string, std::string> read_text(const toml::node& n, std::string_view key) {
  if (const auto* s = n.as_string()) return s->get();
  return Fail(invalid_type(n, key, "a string"));
}

std::expected<std::uint64_t, std::string> read_unsigned(const toml::node& n, std::string_view key,
                                                        std::uint64_t max) {
  // Nothing is converted: a float such as 158e6 is a type error even though its value is whole.
  const auto* i = n.as_integer();
  if (!i) return Fail(invalid_type(n, key, "an integer"));
  const std::int64_t v = i->get();
  // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
  if (v < 0 || static_cast<std::uint64_t>(v) > max)
    return Fail(fmt::format("invalid value: integer `{}`, expected an integer from 0 to {} for key `{}`{}", v, max,
                            key, at(n)));
  return static_cast<std::uint64_t>(v);
}

std::expected<std::size_t, std::string> read_variant(const toml::node& n, std::string_view key,
                                                     std::span<const std::string_view> names) {
  auto s = read_text(n, key);
  if (!s) return Fail(s.error());
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *s) return i;
  return Fail(fmt::format("unknown variant `{}`, expected {} for key `{}`{}", *s, json::name_list(names), key, at(n)));
}

std::string missing(std::string_view key, const toml::node& where) {
  return fmt::format("missing field `{}`{}", key, at(where));
}

// 9223372036854775807, the bound for frequencies in both directions. On reading, a TOML integer
// cannot exceed it, so only negatives fail there; on writing it stops larger uint64 values. The
// tighter 100 GHz limit belongs to validate_preset.
constexpr std::uint64_t kTomlIntMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Visits the keys in kChannelKeys order, whatever their order in the file, and returns the first
// error. Missing keys are looked for only after every present key has been read, so a channel with
// `id = 5` and no name reports the type of id.
std::expected<Channel, std::string> read_channel(const toml::node& node, std::size_t index) {
  const auto* t = node.as_table();
  if (!t) return Fail(invalid_type(node, fmt::format("channels[{}]", index), "a channel table"));
  if (auto u = unknown_key(*t, kChannelKeys)) return Fail(*u);
  Channel c;
  // Tells an absent key from one that was written with its default value: `freq_hz = 0` counts as
  // seen and is left for validate_preset to refuse.
  bool seen[kChannelKeys.size()] = {};
  for (std::size_t k = 0; k < kChannelKeys.size(); ++k) {
    const toml::node* v = t->get(kChannelKeys[k]);
    if (!v) continue;
    seen[k] = true;
    const std::string_view key = kChannelKeys[k];
    std::optional<std::string> err;
    // Stores the value or records the error; the test of `err` after the switch is what ends the
    // read.
    auto take = [&](auto r, auto& dst) {
      if (!r) err = r.error();
      else dst = std::move(*r);
    };
    switch (k) {
      case 0: take(read_text(*v, key), c.id); break;
      case 1: take(read_text(*v, key), c.name); break;
      case 2: take(read_unsigned(*v, key, kTomlIntMax), c.freq_hz); break;
      case 3: {
        auto r = read_variant(*v, key, kDirectionNames);
        if (!r) err = r.error();
        else c.direction = static_cast<Direction>(*r);
        break;
      }
      case 4: {
        auto r = read_variant(*v, key, kKindNames);
        if (!r) err = r.error();
        else c.kind = static_cast<ChannelKind>(*r);
        break;
      }
      case 5: take(read_text(*v, key), c.group); break;
      default: {
        // After a failed read this is still empty and gets assigned to c.pair, but the `err` test
        // below then drops the whole channel.
        std::string pair;
        take(read_text(*v, key), pair);
        c.pair = std::move(pair);
        break;
      }
    }
    if (err) return Fail(*err);
  }
  for (std::size_t k = 0; k + 1 < kChannelKeys.size(); ++k)  // every key but "pair" is required
    if (!seen[k]) return Fail(missing(kChannelKeys[k], node));
  return c;
}

// The format stays optional here so that parse_preset_file can report its absence with its own
// message, without the "TOML: " prefix.
struct FileBody {
  std::optional<std::uint64_t> format;
  PresetBody body;
};

// Checks for unknown keys first, then types, then missing keys, so a misspelt "lable" is reported
// as unknown and not as a missing label.
std::expected<FileBody, std::string> read_body(const toml::table& root) {
  if (auto u = unknown_key(root, kRootKeys)) return Fail(*u);
  FileBody f;
  bool has_label = false, has_center = false, has_tables = false, has_channels = false;
  if (const toml::node* v = root.get("format")) {
    // parse_preset_file has already refused formats from kPresetFormat + 1 to 4294967295, so what
    // fails here is a negative number, a larger one, or another type.
    auto r = read_unsigned(*v, "format", std::numeric_limits<std::uint32_t>::max());
    if (!r) return Fail(r.error());
    f.format = *r;
  }
  if (const toml::node* v = root.get("label")) {
    auto r = read_text(*v, "label");
    if (!r) return Fail(r.error());
    f.body.label = std::move(*r);
    has_label = true;
  }
  if (const toml::node* v = root.get("center_hz")) {
    auto r = read_unsigned(*v, "center_hz", kTomlIntMax);
    if (!r) return Fail(r.error());
    f.body.center_hz = *r;
    has_center = true;
  }
  if (const toml::node* v = root.get("tables")) {
    auto r = read_text(*v, "tables");
    if (!r) return Fail(r.error());
    f.body.tables = std::move(*r);
    has_tables = true;
  }
  if (const toml::node* v = root.get("channels")) {
    const auto* arr = v->as_array();
    if (!arr) return Fail(invalid_type(*v, "channels", "an array of channel tables"));
    // An empty array passes and still sets has_channels; validate_preset reports that there are no
    // channels.
    for (std::size_t i = 0; i < arr->size(); ++i) {
      auto c = read_channel(*arr->get(i), i);
      if (!c) return Fail(c.error());
      f.body.channels.push_back(std::move(*c));
    }
    has_channels = true;
  }
  if (!has_label) return Fail(missing("label", root));
  if (!has_center) return Fail(missing("center_hz", root));
  if (!has_channels) return Fail(missing("channels", root));
  // Applies only when the key is absent. An empty string in the file is kept and fails the id rule
  // later.
  if (!has_tables) f.body.tables = default_tables();
  return f;
}

// The TOML reader's own texts quote the input they stumbled on, which may be a line break, a control character
// or a stray byte; a reason must stay one printable line of UTF-8.
std::string printable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto cp = decode_utf8(s, i);
    if (!cp) {
      // Advances a single byte, so valid text right after a stray byte is still decoded.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (cp->value < 0x20 || cp->value == 0x7F || (cp->value >= 0x80 && cp->value <= 0x9F) || cp->value == 0x2028 ||
        cp->value == 0x2029)
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp->value));
    else
      out.append(s.substr(i, cp->length));
    i += cp->length;
  }
  return out;
}

// ---- writing ----

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Iterating as unsigned char matters: with a signed char, bytes from 0x80 up would be negative
  // and fall under the `c < 0x20` test, breaking up multi-byte UTF-8. Those bytes are copied as
  // they are, so the caller must have checked the encoding.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{:04X}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace

std::expected<PresetBody, std::string> parse_preset_file(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  toml::table root;
  try {
    // The library reports syntax errors by throwing; they are turned into the returned reason
    // here.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& b = e.source().begin;
    const std::string what = printable(e.description());
    return Fail(b ? fmt::format("TOML: {} at line {}, column {}", what, b.line, b.column) : "TOML: " + what);
  }

  // Version first, leniently: a newer file is refused as such even when it holds keys this version lacks.
  if (const toml::node* f = root.get("format")) {
    // Only an integer in the range a format may have counts as a newer version. With `format = 2`
    // and an unknown key, the version message wins; a negative or non-integer format falls through
    // to read_body for its ordinary error.
    if (const auto* i = f->as_integer(); i && i->get() > static_cast<std::int64_t>(kPresetFormat) &&
                                         i->get() <= std::numeric_limits<std::uint32_t>::max())
      return Fail(fmt::format("このファイルは新しい版のアプリが必要です（format = {}）", i->get()));
  }

  auto file = read_body(root);
  // These reasons quote keys and strings from the file, so they need the same escaping as the
  // parser's texts.
  if (!file) return Fail("TOML: " + printable(file.error()));
  // Tested after read_body, so a file lacking both label and format is reported for its label.
  if (!file->format) return Fail(std::string("format がありません"));

  const auto problems = validate_preset(file->body);
  if (!problems.empty()) {
    std::string joined;
    for (const PresetError& p : problems) {
      if (!joined.empty()) joined += "; ";
      joined += p.message;
    }
    return Fail(std::move(joined));
  }
  return std::move(file->body);
}

// On failure only the reason is returned and the partly built text is dropped.
std::expected<std::string, std::string> render_preset_file(const PresetBody& body) {
  std::string out;
  auto text = [&](std::string_view key, std::string_view value) -> bool {
    if (!json::valid_utf8(value)) return false;
    out += key;
    out += " = ";
    append_string(out, value);
    out += '\n';
    return true;
  };
  auto integer = [&](std::string_view key, std::uint64_t value) -> bool {
    if (value > kTomlIntMax) return false;
    out += fmt::format("{} = {}\n", key, value);
    return true;
  };
  // Names the key alone, because quoting the value would put the invalid bytes into the message.
  auto bad_text = [](std::string_view key) { return Fail(fmt::format("`{}` is not valid UTF-8", key)); };
  auto bad_int = [](std::string_view key, std::uint64_t v) {
    return Fail(fmt::format("`{}` = {} is larger than a TOML integer can be", key, v));
  };

  // The root keys have to come before the first [[channels]] header: in TOML, a key after a header
  // belongs to that table.
  out += fmt::format("format = {}\n", kPresetFormat);
  if (!text("label", body.label)) return bad_text("label");
  if (!integer("center_hz", body.center_hz)) return bad_int("center_hz", body.center_hz);
  if (!text("tables", body.tables)) return bad_text("tables");
  for (const Channel& c : body.channels) {
    out += "\n[[channels]]\n";
    if (!text("id", c.id)) return bad_text("id");
    if (!text("name", c.name)) return bad_text("name");
    if (!integer("freq_hz", c.freq_hz)) return bad_int("freq_hz", c.freq_hz);
    // The names from to_string have to match kDirectionNames and kKindNames exactly, or the reader
    // refuses the file.
    text("direction", to_string(c.direction));
    text("kind", to_string(c.kind));
    if (!text("group", c.group)) return bad_text("group");
    // A channel without a partner gets no "pair" line at all; an empty string would be read back
    // as a pair.
    if (c.pair && !text("pair", *c.pair)) return bad_text("pair");
  }
  return out;
}

}  // namespace orvek::config
