/*
 * Turns one table of a traffic plan into a TrafficItem. read_traffic_item picks a reader by link
 * kind. That reader refuses unknown keys, then pulls its values through a Fields object, which
 * checks them against their ranges, fills gaps from the caller's random generator and keeps a JSON
 * copy of what was used. The values go into the traffic builders, and the finished words, messages
 * or burst are stored in the item with the record names that belong to them. Fields remembers the
 * first failure and reading goes on with fallback values, so a reader must test ok() before it
 * hands the item out. The generator is shared and advances with the reads, so reordering them
 * changes what a given seed produces.
 */
#include "traffic_read.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/unicode.h"
#include "plan.h"
#include "txgen/traffic/jis_text.h"

namespace orvek::txgen {
namespace {

using traffic::Bytes;
using Fail = std::unexpected<std::string>;

// Default titles go through the same checks as given ones, so an entry must stay within 16
// characters of the JIS X 0208 table or the notice fails whenever the seed picks it. Adding or
// removing an entry also changes which title a seed selects.
constexpr const char* kTitles[] = {"運行情報", "お知らせ", "徐行運転", "運転再開"};
// Shared by the downlink notice and the common-channel notice, so a sentence here has to pass both
// notice_text_bytes and text_field_bytes.
constexpr const char* kBodies[] = {
    "強風のため、各駅で徐行運転をしています。",
    "信号確認のため、列車に遅れが出ています。",
    "車両点検のため、一部の列車が運休となります。",
};

// One item's fields: each read with its range, or drawn from the seed when absent, and kept as sent.
class Fields {
 public:
  // Keeps references to the table and the generator, so both must outlive the object. Draws
  // advance the caller's generator, which is how several Fields objects in turn continue one
  // sequence.
  Fields(const toml::table& t, std::string where, std::mt19937_64& rng) : t_(t), where_(std::move(where)), rng_(rng) {}

  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }
  // Moves out the JSON copy alone. The error text stays, so ok() and error() still answer
  // correctly afterwards, and the readers below depend on that when they take first and test
  // later.
  json::Object take() { return std::move(out_); }

  // A failure naming the key and the value as the plan writes it.
  void fail(std::string_view key, std::string_view reason) {
    // The first failure wins. Reading carries on with fallback values after it, and a later
    // complaint may be no more than a consequence of such a fallback.
    if (!error_.empty()) return;
    const auto v = t_[key];
    std::string shown;
    if (const auto s = v.value<std::string>()) {
      shown = fmt::format("\"{}\"", *s);
    } else if (const auto* i = v.as_integer()) {
      shown = std::to_string(i->get());
    } else if (const auto* f = v.as_floating_point()) {
      shown = fmt::format("{}", f->get());
    } else if (const auto* b = v.as_boolean()) {
      shown = b->get() ? "true" : "false";
    } else {
      // A key can fail without being in the plan, for instance a default body that does not fit
      // its parts; the message then reads "(absent)" in place of a value.
      shown = v ? "(a list or table)" : "(absent)";
    }
    error_ = fmt::format("{}: \"{}\" = {}: {}", where_, key, shown, reason);
  }

  // Inclusive at both ends: draw(6, 21) takes the remainder by 16 and adds 6. It needs lo <= hi
  // and a span short of the full 64 bits, where hi - lo + 1 would wrap to zero and the remainder
  // would divide by it. The standard fixes the output of mt19937_64 but not that of its
  // distributions, so the plain remainder gives the same value with any library.
  std::uint64_t draw(std::uint64_t lo, std::uint64_t hi) { return lo + rng_() % (hi - lo + 1); }

  // Returns nothing both for an absent key and for a value of another type; the second case also
  // sets the error. Nothing goes into the JSON copy here, so callers that want the value shown
  // must record it themselves.
  std::optional<std::string> string(std::string_view key) {
    const auto v = t_[key];
    if (!v) return std::nullopt;
    const auto s = v.value<std::string>();
    if (!s) {
      fail(key, "must be a text");
      return std::nullopt;
    }
    return s;
  }

  std::string text(std::string_view key, std::string dflt) {
    std::string s = string(key).value_or(std::move(dflt));
    // The value is recorded whether it was given or defaulted, so the item's fields show what was
    // really sent.
    out_.set(std::string(key), json::Value(s));
    return s;
  }

  std::uint64_t integer(std::string_view key, std::uint64_t lo, std::uint64_t hi, std::uint64_t dflt) {
    std::uint64_t v = dflt;
    if (const auto n = t_[key]) {
      const auto* i = n.as_integer();
      // TOML integers are signed, so the limits are cast to signed before comparing. Comparing
      // unsigned would turn -1 into a huge number instead of one below lo. Limits must therefore
      // fit in a signed 64-bit integer.
      if (!i || i->get() < static_cast<std::int64_t>(lo) || i->get() > static_cast<std::int64_t>(hi)) {
        fail(key, fmt::format("must be a whole number {}..{}", lo, hi));
        return dflt;
      }
      v = static_cast<std::uint64_t>(i->get());
    }
    out_.set(std::string(key), json::Value(v));
    return v;
  }
  // The draw is an argument, so it happens even when the plan gives the key. Writing a value into
  // a plan thus leaves the later draws of the same seed unchanged.
  std::uint64_t drawn(std::string_view key, std::uint64_t lo, std::uint64_t hi) { return integer(key, lo, hi, draw(lo, hi)); }

  std::optional<std::uint64_t> maybe_integer(std::string_view key, std::uint64_t lo, std::uint64_t hi) {
    // Tested first so that an absent key leaves no entry in the JSON copy; the default 0 passed
    // below is never used.
    if (!t_[key]) return std::nullopt;
    return integer(key, lo, hi, 0);
  }

  double number(std::string_view key, double lo, double hi, double dflt) {
    double v = dflt;
    if (const auto n = t_[key]) {
      const auto* i = n.as_integer();
      const auto* f = n.as_floating_point();
      v = i ? static_cast<double>(i->get()) : f ? f->get() : NAN;
      // Written as a negated "inside" test because comparisons with NaN are false. A value that is
      // no number becomes NAN above and is refused here, as is a nan written in the plan itself.
      if (!(v >= lo && v <= hi)) {
        fail(key, fmt::format("must be a number {}..{}", lo, hi));
        return dflt;
      }
    }
    out_.set(std::string(key), json::Value(v));
    return v;
  }

  bool boolean(std::string_view key, bool dflt) {
    bool v = dflt;
    if (const auto n = t_[key]) {
      const auto* b = n.as_boolean();
      if (!b) {
        fail(key, "must be true or false");
        return dflt;
      }
      v = b->get();
    }
    out_.set(std::string(key), json::Value(v));
    return v;
  }

  // Lower-case hex of a fixed number of digits.
  std::uint64_t hex(std::string_view key, std::size_t digits, std::uint64_t dflt) {
    std::uint64_t v = dflt;
    if (const auto s = string(key)) {
      // The exact length and the digit set are checked before stoull, which would otherwise throw
      // on bad text or accept a "0x" prefix or a sign. Up to 16 digits fit the 64-bit result.
      const bool good = s->size() == digits && s->find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      if (!good) {
        fail(key, fmt::format("must be {} hex digits", digits));
        return dflt;
      }
      v = std::stoull(*s, nullptr, 16);
    }
    // Recorded in one normal form, padded to the field's width: "00AF" in the plan becomes "00af",
    // and a default of 0x20 with two digits becomes "20".
    out_.set(std::string(key), json::Value(fmt::format("{:0{}x}", v, digits)));
    return v;
  }
  std::uint64_t drawn_hex(std::string_view key, std::size_t digits) {
    // Masks one raw draw down to the field, so four digits keep the low 16 bits. The shift needs
    // digits below 16; the widest use here is 12. As in drawn, the generator advances even when
    // the key is present.
    return hex(key, digits, rng_() & ((std::uint64_t{1} << (4 * digits)) - 1));
  }

  traffic::TrainCode train(std::string_view key, bool kind_allowed = true) {
    // Drawn before the key is looked at, so a given train number does not shift later draws. The
    // default has three or four digits and the suffix M, and carries no kind, so it passes when
    // kind_allowed is false.
    const std::string dflt = fmt::format("{}M", draw(100, 9999));
    const std::string s = string(key).value_or(dflt);
    out_.set(std::string(key), json::Value(s));
    auto code = traffic::parse_train(s);
    if (!code) {
      fail(key, fmt::format("not a train number that fits ({})", code.error()));
      return {};
    }
    if (!kind_allowed && code->kind) fail(key, "this message carries no kind of train");
    return *code;
  }
  std::optional<traffic::TrainCode> maybe_train(std::string_view key, bool kind_allowed = true) {
    // Unlike train, an absent key takes no draw at all, so adding this key to a plan does shift
    // the values drawn after it.
    if (!t_[key]) return std::nullopt;
    return train(key, kind_allowed);
  }

  traffic::ClockFields clock(std::string_view key) {
    const std::string dflt = fmt::format("2026-12-15T{:02}:{:02}:{:02}+09:00", draw(6, 21), draw(0, 59), draw(0, 59));
    const std::string s = string(key).value_or(dflt);
    out_.set(std::string(key), json::Value(s));
    auto c = traffic::parse_clock(s);
    if (!c) {
      fail(key, c.error());
      // The empty value stands for the ClockFields defaults. It lets the caller go on to its own
      // ok() test, where the item is refused.
      return {};
    }
    return *c;
  }

  // Notice text; `chars` limits its length.
  Bytes notice_text(std::string_view key, std::string dflt, std::size_t chars) {
    const std::string s = text(key, std::move(dflt));
    auto b = traffic::notice_text_bytes(s);
    if (!b) {
      fail(key, fmt::format("{} is not in the JIS X 0208 table", b.error()));
      return {};
    }
    // A character takes two bytes in notice text, hence the halving: 16 characters are 32 bytes.
    // The text is still returned when too long, but the error is set.
    if (b->size() / 2 > chars) fail(key, fmt::format("at most {} characters", chars));
    return *b;
  }

  bool has(std::string_view key) const { return static_cast<bool>(t_[key]); }
  const toml::table& table() const { return t_; }

 private:
  const toml::table& t_;
  std::string where_;
  std::mt19937_64& rng_;
  json::Object out_;
  std::string error_;
};

// Stops at the first key outside the list and names it in msg. Readers call it before they read,
// so a misspelt optional key is reported instead of being silently replaced by a default.
bool known(const toml::table& t, std::initializer_list<std::string_view> keys, const std::string& where, std::string& msg) {
  for (const auto& [k, v] : t) {
    // Skipped because the caller has already used it to choose the reader, so the lists need not
    // repeat it.
    if (k.str() == "kind") continue;
    if (std::find(keys.begin(), keys.end(), k.str()) == keys.end()) {
      msg = fmt::format("{}: unknown key \"{}\"", where, k.str());
      return false;
    }
  }
  return true;
}

// The two-byte codes of a list of hex texts.
std::vector<std::uint16_t> code_list(Fields& f, std::string_view key, std::size_t max) {
  // Absent means an empty list, with no failure. The list is not put into the JSON copy; callers
  // add their own formatted version after take().
  std::vector<std::uint16_t> out;
  if (const auto* arr = f.table()[key].as_array()) {
    for (const auto& node : *arr) {
      const auto s = node.value<std::string>();
      if (!s || s->size() != 4 || s->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        f.fail(key, "must be a list of 4 hex digits each");
        return out;
      }
      out.push_back(static_cast<std::uint16_t>(std::stoul(*s, nullptr, 16)));
    }
    if (out.size() > max) f.fail(key, fmt::format("at most {} entries", max));
  } else if (f.has(key)) {
    f.fail(key, "must be a list");
  }
  return out;
}

// Capacity of a train set's seats for the load share, as the receiver reckons it.
std::optional<unsigned> capacity(unsigned cars, unsigned series) {
  // Values are hundredths of load units at 100 %: 88800 stands for 888. A set that is not listed
  // has no known capacity, and the uplink reader then refuses an explicit load_percent and sends a
  // load of 0.
  if (cars == 10 && (series == 0x3D || series == 0xFD)) return 88800;
  if (cars == 11 && series == 0x03) return 78225;
  if (cars == 12 && series == 0xBF) return 88800;
  if (cars == 15 && series == 0x03) return 112080;
  return std::nullopt;
}

std::expected<TrafficItem, std::string> read_down(const toml::table& t, const std::string& kind, const std::string& where,
                                                  std::mt19937_64& rng) {
  TrafficItem item;
  item.kind = kind;
  Fields f(t, where, rng);
  std::string msg;
  using Lane = TrafficItem::Lane;
  if (kind == "status") {
    if (!known(t, {"zone", "network", "channel", "status"}, where, msg)) return Fail(msg);
    item.lane = Lane::status;
    item.status.zone = static_cast<std::uint16_t>(f.drawn_hex("zone", 4));
    item.status.network = static_cast<std::uint8_t>(f.hex("network", 2, 0x20));
    // Tested apart from hex, which checks the digits and not the meaning. Any two digits pass
    // there, but just two networks are accepted.
    if (f.ok() && item.status.network != 0x20 && item.status.network != 0x25) f.fail("network", "must be \"20\" or \"25\"");
    item.status.channel = static_cast<unsigned>(f.drawn("channel", 1, 99));
    item.status.status = static_cast<std::uint8_t>(f.integer("status", 0, 255, 0));
    item.records = {"common_channel_status"};
  } else if (kind == "call") {
    if (!known(t, {"train", "channel", "radio", "role", "serial", "duration_s"}, where, msg)) return Fail(msg);
    item.lane = Lane::call;
    item.entry.busy = true;
    item.entry.train = f.train("train", false);
    item.entry.channel = static_cast<unsigned>(f.drawn("channel", 1, 99));
    item.entry.radio = static_cast<unsigned>(f.drawn("radio", 1, 8191));
    item.entry.call_serial = static_cast<std::uint8_t>(f.drawn("serial", 1, 255));
    const std::string role = f.text("role", "leading_cab");
    if (role == "leading_cab") {
      item.entry.role = 0x41;
    } else if (role == "trailing_cab") {
      item.entry.role = 0x42;
    } else if (role == "none") {
      item.entry.role = 0x40;
    } else {
      f.fail("role", "must be \"leading_cab\", \"trailing_cab\" or \"none\"");
    }
    item.duration_s = f.number("duration_s", 0.1, 3600, 2.0);
    item.records = {"call", "call_radio", "call_end"};
  } else if (kind == "zone") {
    if (!known(t, {"zone", "network", "system_bits", "dest_zone", "versions", "w22"}, where, msg)) return Fail(msg);
    item.lane = Lane::zone;
    traffic::ZoneFields z;
    z.zone = static_cast<std::uint16_t>(f.drawn_hex("zone", 4));
    z.network = static_cast<std::uint8_t>(f.hex("network", 2, 0x20));
    if (f.ok() && z.network != 0x20 && z.network != 0x25) f.fail("network", "must be \"20\" or \"25\"");
    z.system_bits = static_cast<unsigned>(f.integer("system_bits", 0, 3, 1));
    z.dest_zone = static_cast<unsigned>(f.drawn("dest_zone", 0, 7));
    const std::uint64_t v = f.drawn_hex("versions", 12);
    // Splits the 12 digits into six bytes in written order: i = 0 shifts by 40 and takes the first
    // two digits, i = 5 shifts by 0 and takes the last two.
    for (std::size_t i = 0; i < 6; ++i) z.versions[i] = static_cast<std::uint8_t>(v >> (8 * (5 - i)));
    z.w22 = static_cast<std::uint16_t>(f.hex("w22", 4, 0));
    item.word = traffic::zone_word(z);
    item.records = {"zone_info"};
  } else if (kind == "call_setup") {
    if (!known(t, {"train", "radio", "cab", "step", "address"}, where, msg)) return Fail(msg);
    item.lane = Lane::call_setup;
    traffic::CallSetupFields c;
    c.train = f.train("train", false);
    c.radio = static_cast<unsigned>(f.drawn("radio", 1, 9999));
    c.cab = static_cast<std::uint8_t>(f.integer("cab", 0, 255, 1));
    c.address = static_cast<std::uint16_t>(f.drawn_hex("address", 4));
    if (const auto s = f.maybe_integer("step", 0, 255)) c.step = static_cast<std::uint8_t>(*s);
    item.word = traffic::call_setup_word(c);
    item.records = {"call_setup"};
  } else if (kind == "registration") {
    if (!known(t, {"train", "class_code", "formation", "radio", "station", "at", "phase"}, where, msg)) return Fail(msg);
    // From here down the kinds fill messages rather than a single word, and leave the lane as
    // TrafficItem initialises it.
    traffic::RegistrationFields r;
    r.train = f.train("train");
    if (r.train.kind > 0x3F) f.fail("train", "no kind of train above 63 fits a registration");
    r.class_code = static_cast<std::uint16_t>(f.hex("class_code", 4, 0x00af));
    r.formation = static_cast<std::uint8_t>(f.drawn("formation", 1, 20));
    r.radio = static_cast<unsigned>(f.drawn("radio", 1, 9999));
    const std::uint64_t st = f.drawn_hex("station", 6);
    r.station = {static_cast<std::uint8_t>(st >> 16), static_cast<std::uint8_t>(st >> 8), static_cast<std::uint8_t>(st)};
    r.phase = static_cast<std::uint8_t>(f.integer("phase", 1, 4, 1));
    r.at = f.clock("at");
    item.messages = {traffic::registration_message(r)};
    item.records = {"registration"};
  } else if (kind == "in_zone") {
    if (!known(t, {"class_code", "formation"}, where, msg)) return Fail(msg);
    const auto cc = static_cast<std::uint16_t>(f.hex("class_code", 4, 0x00af));
    const auto form = static_cast<std::uint8_t>(f.drawn("formation", 1, 20));
    item.messages = {traffic::in_zone_message(cc, form)};
    item.records = {"in_zone"};
  } else if (kind == "clock") {
    if (!known(t, {"at", "counter"}, where, msg)) return Fail(msg);
    const auto at = f.clock("at");
    const auto counter = static_cast<std::uint8_t>(f.drawn("counter", 0, 255));
    item.messages = {traffic::clock_message(at, counter, 0x00)};
    item.records = {"clock"};
  } else if (kind == "notice") {
    if (!known(t, {"id", "title", "body", "parts", "train", "issuer", "from_station", "to_station", "at", "class_code",
                   "formation"},
               where, msg))
      return Fail(msg);
    traffic::NoticeFields n;
    n.id = static_cast<std::uint16_t>(f.drawn_hex("id", 4));
    n.title = f.notice_text("title", kTitles[f.draw(0, std::size(kTitles) - 1)], 16);
    n.body = f.notice_text("body", kBodies[f.draw(0, std::size(kBodies) - 1)], 4096);
    // notice_part packs the part number and the part count into four bits each, and 15 is the
    // largest count that fits.
    n.parts = static_cast<unsigned>(f.integer("parts", 1, 15, 1));
    n.train = f.maybe_train("train", false);
    n.issuer = f.notice_text("issuer", "指令", 8);
    n.from_station = f.notice_text("from_station", "", 4);
    n.to_station = f.notice_text("to_station", "", 4);
    n.issued_at = f.clock("at");
    n.class_code = static_cast<std::uint16_t>(f.hex("class_code", 4, 0x00af));
    n.formation = static_cast<std::uint8_t>(f.integer("formation", 0, 255, 7));
    // notice_messages can itself fail on length, so it runs on good fields alone. Its failure is
    // reported under "body", since the body is what must fit the parts.
    if (f.ok()) {
      auto m = traffic::notice_messages(n);
      if (!m) f.fail("body", m.error());
      else item.messages = std::move(*m);
    }
    item.records = {"notice"};
  } else {
    return Fail(fmt::format("{}: \"kind\" = \"{}\": no such message on a downlink data channel (status, call, zone, "
                            "call_setup, registration, in_zone, clock, notice)",
                            where, kind));
  }
  // Most builders above have already run, with fallbacks in place of failed fields. Their output
  // is dropped here, so a builder called before this point must accept those fallbacks.
  if (!f.ok()) return Fail(f.error());
  // Setting the lowest bit makes the address odd and therefore never zero. It is drawn after the
  // fields, so it does not disturb their values.
  item.address = static_cast<std::uint16_t>(rng() & 0xFFFF) | 1u;
  item.fields = f.take();
  return item;
}

std::expected<TrafficItem, std::string> read_common(const toml::table& t, const std::string& kind, const std::string& where,
                                                    std::mt19937_64& rng) {
  TrafficItem item;
  item.kind = kind;
  item.lane = TrafficItem::Lane::common;
  Fields f(t, where, rng);
  std::string msg;
  // Drawn before any field and for all kinds, so moving it would change what the existing seeds
  // give for the fields below.
  const auto serial = static_cast<std::uint16_t>(rng());
  if (kind == "service_ids") {
    if (!known(t, {"ids", "at"}, where, msg)) return Fail(msg);
    const auto ids = code_list(f, "ids", 100);
    json::Array shown;
    for (auto id : ids) shown.push_back(json::Value(fmt::format("{:04x}", id)));
    const auto at = f.clock("at");
    json::Object o = f.take();
    // Set after take() because code_list records nothing. The codes are written back as four
    // lower-case digits.
    o.set("ids", json::Value(std::move(shown)));
    if (!f.ok()) return Fail(f.error());
    item.messages = {traffic::service_ids_sdu(serial, at, ids)};
    item.records = {"service_ids"};
    item.fields = std::move(o);
    return item;
  }
  if (kind == "notice") {
    if (!known(t, {"id", "id2", "body", "english", "parts", "compressed", "at", "line_codes"}, where, msg)) return Fail(msg);
    traffic::ServiceInfoFields s;
    s.serial = serial;
    s.id = static_cast<std::uint16_t>(f.drawn_hex("id", 4));
    s.id2 = static_cast<std::uint16_t>(f.hex("id2", 4, 0));
    const std::string body = f.text("body", kBodies[f.draw(0, std::size(kBodies) - 1)]);
    const auto english = f.string("english");
    // The body is encoded alone first so that a bad character in it is reported under "body". If
    // the joined text fails afterwards, the cause lies in what English added. The name alone stays
    // in scope through the else branches and is reused when there is no English.
    if (const auto alone = traffic::text_field_bytes(body); !alone) {
      f.fail("body", fmt::format("{} cannot be sent in a text field", alone.error()));
    } else if (english) {
      // string() above recorded nothing, so this second read puts the English text into the JSON
      // copy, and does so only when the key was given.
      f.text("english", *english);
      // Both languages travel in one text field, the English after a 0x1F separator byte.
      const auto both = traffic::text_field_bytes(body + '\x1F' + *english);
      if (!both) f.fail("english", fmt::format("{} cannot be sent in the English part of a text field", both.error()));
      else s.text_fields = {*both};
    } else {
      s.text_fields = {*alone};
    }
    s.parts = static_cast<unsigned>(f.integer("parts", 1, 15, 1));
    s.compressed = f.boolean("compressed", false);
    s.at = f.clock("at");
    s.line_codes = code_list(f, "line_codes", 50);
    json::Array shown;
    for (auto c : s.line_codes) shown.push_back(json::Value(fmt::format("{:04x}", c)));
    json::Object o = f.take();
    o.set("line_codes", json::Value(std::move(shown)));
    if (!f.ok()) return Fail(f.error());
    item.messages = traffic::service_info_sdus(s);
    item.records = {"service_info"};
    item.fields = std::move(o);
    return item;
  }
  if (kind == "line_table") {
    if (!known(t, {"lines", "at", "parts"}, where, msg)) return Fail(msg);
    const auto at = f.clock("at");
    const auto parts = static_cast<unsigned>(f.integer("parts", 1, 15, 2));
    std::vector<traffic::LineFieldsPlain> lines;
    json::Array shown;
    const auto* arr = t["lines"].as_array();
    // A missing or empty list sets the error without returning. The loop below then does not run,
    // and the ok() test after it reports the failure.
    if (!arr || arr->empty()) f.fail("lines", "must be a list of tables { name, delay, train, delayed, on_line }");
    for (std::size_t i = 0; arr && i < arr->size() && f.ok(); ++i) {
      const auto* lt = arr->get(i)->as_table();
      const std::string lwhere = fmt::format("{} line {}", where, i + 1);
      if (!lt) return Fail(fmt::format("{}: must be a table", lwhere));
      if (!known(*lt, {"name", "delay", "train", "delayed", "on_line"}, lwhere, msg)) return Fail(msg);
      // Each line has its own Fields, so a failure names the line, counted from 1, while the
      // shared generator carries the draws on from line to line.
      Fields lf(*lt, lwhere, rng);
      traffic::LineFieldsPlain l;
      const std::string name = lf.text("name", "山手線");
      std::size_t k = 0;
      // Fills all four characters with 0x21 0x21, the ideographic space. The default name has
      // three characters, so bytes 0 to 5 are overwritten and 6 and 7 stay as padding.
      for (std::size_t p = 0; p < 8; ++p) l.name[p] = 0x21;
      for (std::size_t pos = 0; pos < name.size() && lf.ok();) {
        const auto cp = orvek::decode_utf8(name, pos);
        const auto code = cp ? traffic::jis_code(cp->value) : std::nullopt;
        // Tests run in this order for a reason: a set code implies cp is set, so reading cp->value
        // last is valid, and k == 4 stops a fifth character before it writes past the eight bytes.
        // An ideographic space is refused because it would look like padding.
        if (!code || k == 4 || cp->value == U'\u3000') {
          lf.fail("name", !code ? "has a character outside the JIS X 0208 table" : "at most 4 characters, no ideographic space");
          break;
        }
        l.name[2 * k] = (*code)[0], l.name[2 * k + 1] = (*code)[1];
        ++k;
        pos += cp->length;
      }
      l.max_delay = static_cast<unsigned>(lf.drawn("delay", 0, 90));
      l.train = lf.train("train", false);
      l.delayed = static_cast<unsigned>(lf.drawn("delayed", 0, 30));
      l.on_line = static_cast<unsigned>(lf.drawn("on_line", 0, 60));
      if (!lf.ok()) return Fail(lf.error());
      lines.push_back(l);
      shown.push_back(json::Value(lf.take()));
    }
    json::Object o = f.take();
    o.set("lines", json::Value(std::move(shown)));
    if (!f.ok()) return Fail(f.error());
    item.messages = traffic::line_table_sdus(serial, at, lines, parts);
    item.records = {"line_table"};
    item.fields = std::move(o);
    return item;
  }
  return Fail(fmt::format("{}: \"kind\" = \"{}\": no such message on a common channel (service_ids, notice, line_table)",
                          where, kind));
}

std::expected<TrafficItem, std::string> read_up(const toml::table& t, const std::string& kind, const std::string& where,
                                                std::mt19937_64& rng) {
  if (kind != "uplink_report")
    return Fail(fmt::format("{}: \"kind\" = \"{}\": no such message on an uplink channel (uplink_report)", where, kind));
  std::string msg;
  if (!known(t, {"type", "zone", "radio", "formation", "train", "at", "position", "class_code", "cab", "cars", "series",
                 "load_percent", "next_station", "ahead_station", "run_state", "gap_s"},
             where, msg))
    return Fail(msg);
  TrafficItem item;
  item.kind = kind;
  item.lane = TrafficItem::Lane::uplink;
  Fields f(t, where, rng);
  const std::string type = f.text("type", "C");
  // An unknown type gives 0, which sets the error. The value is not used before the ok() test
  // further down returns.
  const unsigned slots = type == "A" ? 1 : type == "B" ? 2 : type == "C" ? 3 : 0;
  if (slots == 0) f.fail("type", "must be \"A\" (the A report alone), \"B\" (A and B) or \"C\" (A, B and C)");
  traffic::UplinkReportFields r;
  r.zone = static_cast<unsigned>(f.drawn("zone", 0, 7));
  r.radio = static_cast<unsigned>(f.drawn("radio", 1, 8191));
  r.formation = static_cast<std::uint8_t>(f.hex("formation", 2, f.draw(1, 0x20)));
  r.train = f.train("train");
  // Without "at" no time is drawn or recorded. r.at keeps its defaults, and time_given tells
  // whoever holds the item that they are not a time from the plan.
  item.time_given = f.has("at");
  if (item.time_given) r.at = f.clock("at");
  r.position = static_cast<std::uint32_t>(f.drawn("position", 0, 999999));
  r.class_code = static_cast<std::uint16_t>(f.hex("class_code", 4, 0x0012));
  r.cab = static_cast<std::uint16_t>(f.hex("cab", 4, 0x0081));
  const auto cars = static_cast<unsigned>(f.integer("cars", 1, 15, 12));
  const auto series = static_cast<unsigned>(f.hex("series", 2, 0xBF));
  const auto cap = capacity(cars, series);
  std::uint16_t load12 = 0;
  // A known capacity is enough to draw a load. An explicit load_percent enters too, so that a set
  // without a capacity is refused rather than having its load ignored.
  if (f.has("load_percent") || cap) {
    if (!cap) {
      f.fail("load_percent", "needs 10 cars of series 3d or fd, 11 or 15 of 03, or 12 of bf");
    } else {
      const auto pct = f.drawn("load_percent", 0, 400);
      // Rounds up. 85 % of 88800 is 7548000, which gives 755; turned back, 7550000 / 88800 yields
      // 85 again, where 754 would yield 84.
      load12 = static_cast<std::uint16_t>((pct * *cap + 9999) / 10000);
      // The field has 12 bits. At up to 400 % only the 15-car set can exceed it: 365 % gives 4091,
      // 366 % gives 4103. The largest result, 4484, still fits the 16-bit variable, so the test
      // sees the true value.
      if (load12 > 4095) f.fail("load_percent", "more than the load field holds");
    }
  }
  const std::uint64_t next = f.drawn_hex("next_station", 6), ahead = f.drawn_hex("ahead_station", 6);
  const auto run = static_cast<std::uint8_t>(f.drawn("run_state", 0, 40));
  item.burst.gap_s = f.number("gap_s", 0, 3600, 0.2);
  if (!f.ok()) return Fail(f.error());
  item.fields = f.take();
  // The load's upper four bits share a byte with the car count: 12 cars and load 755 (0x2F3) give
  // C2 F3. A braced list is evaluated left to right, so its two draws keep a fixed order; they
  // come after take() and are not in the item's fields. The last two bytes are left zero for
  // uplink_report_burst to seal.
  r.c = {static_cast<std::uint8_t>(series), static_cast<std::uint8_t>(cars << 4 | load12 >> 8), static_cast<std::uint8_t>(load12),
         static_cast<std::uint8_t>(f.draw(0x40, 0x70)), 0x07,
         static_cast<std::uint8_t>(next >> 16), static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next),
         static_cast<std::uint8_t>(ahead >> 16), static_cast<std::uint8_t>(ahead >> 8), static_cast<std::uint8_t>(ahead),
         static_cast<std::uint8_t>(f.draw(1, 9)), run, 0, 0, 0, 0};
  if (slots < 3) item.fields.erase("position");  // it travels in the tail the B to C block covers
  item.report = r;
  item.report_slots = slots;
  const auto burst = traffic::uplink_report_burst(r, slots);
  item.burst.kind = SlotItem::Kind::uplink;
  item.burst.payload.assign(burst.payload.begin(), burst.payload.end());
  item.burst.identifier = burst.identifier;
  for (const auto& l : burst.links) item.burst.links.emplace_back(l.begin(), l.end());
  static constexpr const char* kReports[] = {"report_a", "report_b", "report_c"};
  // The reports build on one another, so the slot count selects a prefix of the list: 2 gives
  // report_a and report_b.
  item.records.assign(std::begin(kReports), std::begin(kReports) + slots);
  return item;
}

}  // namespace

// The kind is checked against the link, so the same word can mean different messages: "notice"
// builds notice messages on a downlink and service information on a common channel. On failure the
// text begins with where, which tells the plan's writer which item to correct.
std::expected<TrafficItem, std::string> read_traffic_item(const toml::table& t, LinkKind link, const std::string& where,
                                                          std::mt19937_64& rng) {
  const auto kind = t["kind"].value<std::string>();
  if (!kind) return Fail(fmt::format("{}: \"kind\" missing", where));
  switch (link) {
    case LinkKind::down: return read_down(t, *kind, where, rng);
    case LinkKind::common: return read_common(t, *kind, where, rng);
    case LinkKind::up: return read_up(t, *kind, where, rng);
  }
  // Reached only when link holds a value outside the three cases; it gives the function a result
  // on that path too.
  return Fail(where);
}

}  // namespace orvek::txgen
