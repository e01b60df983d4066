/*
 * Converts presets and their channels to and from JSON, and derives the file-name form of a
 * channel name. Reading hands each field to a callback by its index in a field table, so the
 * tables and the switches must keep the same order. Writing goes through templates shared by the
 * streaming writer and the value builder, which keeps their members and order alike.
 * validate_config compares the file-name forms to find channels that would collide.
 */
#include "config/preset.h"

#include <array>

#include "base/unicode.h"
#include "config/config.h"

namespace orvek::config {

using json::assign;
using json::FieldSpec;
using json::ReadContext;
using json::ReadError;
using json::ReadResult;
using json::Value;

namespace {

using Err = std::optional<ReadError>;

// The position of a name read from JSON is cast straight to the enum, so the order here must
// follow the enumerators' values. The spellings must also match to_string, or a written preset
// could not be read back.
constexpr std::array<std::string_view, 2> kDirectionNames = {"down", "up"};
constexpr std::array<std::string_view, 3> kKindNames = {"data", "common", "voice"};

// An entry's position is its case number in read_channel; moving or inserting one means
// renumbering the switch. Only "pair" may be absent.
constexpr FieldSpec kChannelFields[] = {{"id", true},   {"name", true}, {"freq_hz", true}, {"direction", true},
                                        {"kind", true}, {"pair", false}, {"group", true}};
constexpr FieldSpec kBodyFields[] = {{"label", true}, {"center_hz", true}, {"tables", false}, {"channels", true}};

template <typename W>
void emit(W& w, const Channel& c) {
  w.begin_object();
  w.key("id");
  w.string(c.id);
  w.key("name");
  w.string(c.name);
  w.key("freq_hz");
  w.u64(c.freq_hz);
  w.key("direction");
  w.string(to_string(c.direction));
  w.key("kind");
  w.string(to_string(c.kind));
  // A channel without a pair still gets the key, with null as its value.
  w.key("pair");
  if (c.pair)
    w.string(*c.pair);
  else
    w.null();
  w.key("group");
  w.string(c.group);
  w.end_object();
}

// Leaves out the surrounding braces so that a caller can place these members in an object with
// others of its own; the write_json overloads add the braces.
template <typename W>
void emit_members(W& w, const PresetBody& b) {
  w.key("label");
  w.string(b.label);
  w.key("center_hz");
  w.u64(b.center_hz);
  w.key("tables");
  w.string(b.tables);
  w.key("channels");
  w.begin_array();
  for (const Channel& c : b.channels) emit(w, c);
  w.end_array();
}

// Covers the punctuation Windows forbids in file names, plus the control characters: U+0000 to
// U+001F and U+007F to U+009F.
bool removed_from_file_name(char32_t c) {
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default: return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

}  // namespace

std::string_view to_string(Direction d) {
  switch (d) {
    case Direction::Down: return "down";
    case Direction::Up: return "up";
  }
  // Reached only when the value is none of the enumerators, for instance after a cast from a
  // number.
  return "down";
}

std::string_view to_string(ChannelKind k) {
  switch (k) {
    case ChannelKind::Data: return "data";
    case ChannelKind::Common: return "common";
    case ChannelKind::Voice: return "voice";
  }
  return "data";
}

std::vector<Channel> clone_channels(std::span<const Channel> channels) {
  return std::vector<Channel>(channels.begin(), channels.end());
}

// Walks the name one code point at a time, dropping, replacing or copying each: "A/B 1" becomes
// "AB_1". The result is never longer than the name, so the reserve suffices, but it can be empty,
// as for "//". Different names can give the same result.
std::string channel_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto cp = decode_utf8(name, i);
    if (!cp) {  // not UTF-8: keep the byte, there is no character to judge
      out.push_back(name[i++]);
      continue;
    }
    // Tested before white space because tab and line feed are control characters too: they vanish,
    // while a space becomes an underscore.
    if (removed_from_file_name(cp->value)) {
    } else if (is_white_space(cp->value)) {
      out.push_back('_');
    } else {
      out.append(name.substr(i, cp->length));
    }
    i += cp->length;
  }
  return out;
}

void write_json(json::Writer& w, const Channel& c) { emit(w, c); }
void write_json(json::ValueBuilder& w, const Channel& c) { emit(w, c); }
void write_json_members(json::Writer& w, const PresetBody& b) { emit_members(w, b); }
void write_json_members(json::ValueBuilder& w, const PresetBody& b) { emit_members(w, b); }
void write_json(json::Writer& w, const PresetBody& b) {
  w.begin_object();
  emit_members(w, b);
  w.end_object();
}
void write_json(json::ValueBuilder& w, const PresetBody& b) {
  w.begin_object();
  emit_members(w, b);
  w.end_object();
}

ReadResult<Channel> read_channel(const Value& v, const ReadContext& ctx) {
  Channel c;
  Err err = json::read_record(v, "struct Channel", kChannelFields, ctx, [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: return assign(c.id, json::read_string(f, ctx));
      case 1: return assign(c.name, json::read_string(f, ctx));
      case 2: return assign(c.freq_hz, json::read_u64(f, ctx));
      case 3: {
        // read_name yields an index that needs a cast to the enum, so the error is passed on by
        // hand here and not through assign.
        auto r = json::read_name(f, kDirectionNames, ctx);
        if (!r) return std::move(r.error());
        c.direction = static_cast<Direction>(*r);
        return std::nullopt;
      }
      case 4: {
        auto r = json::read_name(f, kKindNames, ctx);
        if (!r) return std::move(r.error());
        c.kind = static_cast<ChannelKind>(*r);
        return std::nullopt;
      }
      case 5: return assign(c.pair, json::read_optional_string(f, ctx));
      default: return assign(c.group, json::read_string(f, ctx));
    }
  });
  if (err) return std::unexpected(std::move(*err));
  return c;
}

ReadResult<PresetBody> read_preset_body(const Value& v, const ReadContext& ctx) {
  PresetBody b;
  // Records that the key was present, so default_tables() fills in only for an absent key and
  // never replaces a value that was given.
  bool has_tables = false;
  Err err = json::read_record(v, "struct PresetBody", kBodyFields, ctx, [&](std::size_t i, const Value& f) -> Err {
    switch (i) {
      case 0: return assign(b.label, json::read_string(f, ctx));
      case 1: return assign(b.center_hz, json::read_u64(f, ctx));
      case 2: has_tables = true; return assign(b.tables, json::read_string(f, ctx));
      default:
        return assign(b.channels,
                      json::read_list<Channel>(f, ctx, [&](const Value& e) { return read_channel(e, ctx); }));
    }
  });
  if (err) return std::unexpected(std::move(*err));
  if (!has_tables) b.tables = default_tables();
  return b;
}

}  // namespace orvek::config
