/*
 * Reads a TOML plan into the Plan structure that the rest of txgen works from, refusing a bad one
 * with a message that names the place. parse_plan checks the plan-wide values first, because
 * read_channel needs the rate, centre, seed and start time already in place. read_channel converts
 * user units such as samples and degrees to seconds and radians, then takes either a list of
 * slots, each read by read_slot, or a list of traffic messages. Traffic is kept as a function that
 * reads the messages again for a given seed. The first error ends the reading, and no partial plan
 * is returned.
 */
#include "plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <numbers>

#include "base/toml.h"
#include "tool_args.h"
#include "traffic_read.h"

namespace orvek::txgen {
namespace {

using Fail = std::unexpected<std::string>;

// TOML keeps integers and floats apart, so both are accepted here and a plan may say 1 as well as
// 1.0. Anything else, an absent key included, gives nullopt.
std::optional<double> number(const toml::node_view<const toml::node>& v) {
  if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
  if (const auto* f = v.as_floating_point()) return f->get();
  return std::nullopt;
}

// Reads an optional number into out; false (with msg) when present but not a number.
bool read_number(const toml::table& t, const char* key, double& out, std::string& msg, const std::string& where) {
  const auto v = t[key];
  // An absent key leaves out as the caller set it, which is how the defaults work.
  if (!v) return true;
  const auto n = number(v);
  // TOML allows inf and nan as floats. They are refused here because range checks made with < and
  // > would let nan through.
  if (!n || !std::isfinite(*n)) {
    msg = fmt::format("{}: \"{}\" must be a number", where, key);
    return false;
  }
  out = *n;
  return true;
}

// A key that is not in `allowed` is most likely a typo; name it.
bool known_keys(const toml::table& t, std::initializer_list<std::string_view> allowed, std::string& msg,
                const std::string& where) {
  for (const auto& [k, v] : t) {
    if (std::find(allowed.begin(), allowed.end(), k.str()) == allowed.end()) {
      msg = fmt::format("{}: unknown key \"{}\"", where, k.str());
      return false;
    }
  }
  return true;
}

// Reads an optional number and checks it lies in [lo, hi].
bool read_bounded(const toml::table& t, const char* key, double& out, double lo, double hi, std::string& msg,
                  const std::string& where) {
  if (!read_number(t, key, out, msg, where)) return false;
  // Only a value that is present is checked, so a caller may start out with a default outside the
  // range, such as NAN for "not given".
  if (t[key] && (out < lo || out > hi)) {
    msg = fmt::format("{}: \"{}\" = {} is outside {}..{}", where, key, out, lo, hi);
    return false;
  }
  return true;
}

// Builds one slot from its table. The keys allowed depend on the kind, so a key that belongs to
// another kind is refused instead of being ignored. Fields left out keep the defaults of SlotItem.
std::expected<SlotItem, std::string> read_slot(const toml::table& t, const std::string& where) {
  SlotItem item;
  const auto kind = t["kind"].value<std::string>();
  if (!kind) return Fail(fmt::format("{}: \"kind\" missing", where));
  std::string key_msg;
  // A kind not listed here, known or not, may have no key but "kind" itself; unknown kinds are
  // then refused by the last branch.
  const bool keys_ok = *kind == "reference" ? known_keys(t, {"kind", "index"}, key_msg, where)
                       : *kind == "link"    ? known_keys(t, {"kind", "payload"}, key_msg, where)
                       : *kind == "voice"   ? known_keys(t, {"kind", "bits"}, key_msg, where)
                       : *kind == "uplink"
                           ? known_keys(t, {"kind", "payload", "identifier", "links", "link_count", "gap_s"}, key_msg, where)
                           : known_keys(t, {"kind"}, key_msg, where);
  if (!keys_ok) return Fail(key_msg);
  if (*kind == "idle") {
    item.kind = SlotItem::Kind::idle;
  } else if (*kind == "fill") {
    item.kind = SlotItem::Kind::fill;
  } else if (*kind == "reference") {
    item.kind = SlotItem::Kind::reference;
    item.reference = static_cast<int>(t["index"].value_or<std::int64_t>(1));
    if (item.reference < 1 || item.reference > 4) return Fail(fmt::format("{}: reference \"index\" must be 1..4", where));
  } else if (*kind == "link") {
    item.kind = SlotItem::Kind::link;
    if (const auto p = t["payload"].value<std::string>()) {
      const auto bytes = parse_hex(*p);
      // parse_hex accepts any even number of digits, so the length is checked separately: 28 bytes
      // are 56 digits.
      if (!bytes || bytes->size() != 28) return Fail(fmt::format("{}: link \"payload\" must be 56 hex digits", where));
      item.payload = *bytes;
    }
  } else if (*kind == "voice") {
    item.kind = SlotItem::Kind::voice;
    if (const auto b = t["bits"].value<std::string>()) {
      if (b->size() != 158 || b->find_first_not_of("01") != std::string::npos) {
        return Fail(fmt::format("{}: voice \"bits\" must be 158 digits 0 or 1", where));
      }
      // Voice bits are stored one per byte as 0 or 1, unlike the link payload, which packs eight
      // to a byte.
      for (char c : *b) item.payload.push_back(static_cast<std::uint8_t>(c - '0'));
    }
  } else if (*kind == "uplink") {
    item.kind = SlotItem::Kind::uplink;
    if (const auto p = t["payload"].value<std::string>()) {
      const auto bytes = parse_hex(*p);
      if (!bytes || bytes->size() != 4) return Fail(fmt::format("{}: uplink \"payload\" must be 8 hex digits", where));
      item.payload = *bytes;
    }
    const auto id = t["identifier"].value_or<std::int64_t>(0);
    if (id < 0 || id > 0xFFFF) return Fail(fmt::format("{}: \"identifier\" must be 0..65535", where));
    item.identifier = static_cast<std::uint16_t>(id);
    // An explicit "links" list decides the number of blocks, and "link_count" is then not read.
    if (const auto* links = t["links"].as_array()) {
      for (const auto& l : *links) {
        const auto text = l.value<std::string>();
        const auto bytes = text ? parse_hex(*text) : std::nullopt;
        if (!bytes || bytes->size() != 28) return Fail(fmt::format("{}: uplink \"links\" must be 56 hex digits each", where));
        item.links.push_back(*bytes);
      }
    } else {
      const auto count = t["link_count"].value_or<std::int64_t>(1);
      if (count < 0 || count > 11) return Fail(fmt::format("{}: \"link_count\" must be 0..11", where));
      // With only a count, the links are added as empty entries: "link_count" = 3 gives three of
      // them, and leaving both keys out gives one.
      item.links.resize(static_cast<std::size_t>(count));
    }
    // Needed for the explicit list, whose length has not been checked yet; a count above 11 was
    // already refused.
    if (item.links.size() > 11) return Fail(fmt::format("{}: at most 11 \"links\" (12 slots) per burst", where));
    double gap = 0.1;
    std::string msg;
    if (!read_number(t, "gap_s", gap, msg, where)) return Fail(msg);
    if (gap < 0 || gap > 3600) return Fail(fmt::format("{}: \"gap_s\" must be 0..3600", where));
    item.gap_s = gap;
  } else {
    return Fail(fmt::format("{}: unknown slot kind \"{}\"", where, *kind));
  }
  return item;
}

// Reads channel n, counted from 0, while messages and default names count from 1. The plan must
// already hold its rate, centre frequency, seed and start time, all of which are used here.
std::expected<ChannelPlan, std::string> read_channel(const toml::table& t, const Plan& plan, std::size_t n) {
  ChannelPlan ch;
  std::string where = fmt::format("channel {}", n + 1);
  std::string msg;
  // Without an "id" the first channel is called ch1, the second ch2. From here on messages name
  // the channel by its id, which is easier to find in a plan than its number.
  ch.id = t["id"].value_or(fmt::format("ch{}", n + 1));
  where = fmt::format("channel \"{}\"", ch.id);
  if (!known_keys(t, {"id", "freq_hz", "offset_hz", "direction", "level_db", "cfo_hz", "timing_offset", "drift_ppm",
                      "iq_swap", "start_units", "start_phase_deg", "slot_type_phase", "snr_db", "multipath", "gaps",
                      "levels", "slots", "kind", "traffic"},
                  msg, where))
    return Fail(msg);

  double freq = NAN;
  if (!read_number(t, "freq_hz", freq, msg, where) || !read_number(t, "offset_hz", ch.offset_hz, msg, where)) return Fail(msg);
  // Both forms end up as an offset from the centre. When both keys are given, freq_hz replaces
  // offset_hz.
  if (t["freq_hz"]) ch.offset_hz = freq - plan.center_hz;
  // Keeps channels 75 kHz away from the edges of the band: at 1024000 S/s the offset may reach
  // 437000 Hz either way, at 256000 S/s only 53000 Hz.
  const double limit = plan.sample_rate * 0.5 - 75000.0;
  if (std::abs(ch.offset_hz) > limit) {
    return Fail(fmt::format("{}: {} Hz from the centre is outside the receive window (±{} Hz)", where, ch.offset_hz, limit));
  }

  const std::string dir = t["direction"].value_or(std::string("down"));
  if (dir != "down" && dir != "up") return Fail(fmt::format("{}: \"direction\" must be \"down\" or \"up\"", where));
  ch.uplink = dir == "up";

  Impairments& imp = ch.impairments;
  // These hold the values in the plan's own units until they are checked and converted below.
  // start_units is 96 when the key is absent.
  double timing = 0.0, phase_deg = 0.0, type_phase = 0.0, start_units = 96.0, snr = NAN;
  // A carrier offset beyond half the channel's rate, or a timing offset beyond a second, transmits nothing
  // a channel could receive.
  if (!read_bounded(t, "level_db", imp.level_db, kMinLevelDb, kMaxLevelDb, msg, where) ||
      !read_bounded(t, "cfo_hz", imp.cfo_hz, -kChannelRate / 2, kChannelRate / 2, msg, where) ||
      !read_bounded(t, "timing_offset", timing, -kChannelRate, kChannelRate, msg, where) ||
      !read_number(t, "drift_ppm", imp.drift_ppm, msg, where) ||
      !read_bounded(t, "start_phase_deg", phase_deg, -360.0, 360.0, msg, where) ||
      !read_number(t, "slot_type_phase", type_phase, msg, where) ||
      !read_number(t, "start_units", start_units, msg, where) ||
      !read_bounded(t, "snr_db", snr, kMinSnrDb, kMaxSnrDb, msg, where)) {
    return Fail(msg);
  }
  // Set only when the key is present, so an absent one stays distinguishable from any value and
  // the NAN placeholder never gets into the plan.
  if (t["snr_db"]) ch.snr_db = snr;
  // The plan gives the offset in samples at 38400 S/s, so 19200 means 0.5 s and the bounds above
  // are one second either way.
  imp.timing_offset_s = timing / kChannelRate;
  ch.start_phase = phase_deg * std::numbers::pi / 180.0;
  // The value was read as a double, so 3.0 is as good as 3, but 3.5 is refused. The range is
  // checked before the cast because converting an out-of-range double to an integer is undefined.
  if (type_phase < 0 || type_phase > 15 || type_phase != std::floor(type_phase)) {
    return Fail(fmt::format("{}: \"slot_type_phase\" must be an integer 0..15", where));
  }
  ch.slot_type_phase = static_cast<std::uint8_t>(type_phase);
  // The upper bound also keeps the conversion below well inside 64 bits.
  if (start_units < 0 || start_units != std::floor(start_units) || start_units > 1e9) {
    return Fail(fmt::format("{}: \"start_units\" must be a whole number of units", where));
  }
  ch.start_units = static_cast<std::uint64_t>(start_units);
  imp.iq_swap = t["iq_swap"].value_or(false);
  // 10000 ppm is a clock error of one percent.
  if (std::abs(imp.drift_ppm) > 10000) return Fail(fmt::format("{}: \"drift_ppm\" out of range", where));

  if (const auto* arr = t["multipath"].as_array()) {
    for (const auto& node : *arr) {
      const auto* tap = node.as_table();
      if (!tap) return Fail(fmt::format("{}: \"multipath\" entries must be tables", where));
      // Counted in samples at 38400 S/s, so 8 is one symbol at 4800 symbols/s. A tap without
      // "delay" has none, but its "gain" is required.
      double delay = 0.0;
      if (!known_keys(*tap, {"delay", "gain"}, msg, where + " multipath") || !read_number(*tap, "delay", delay, msg, where))
        return Fail(msg);
      const auto* g = (*tap)["gain"].as_array();
      if (!g || g->size() != 2 || !number(toml::node_view<const toml::node>(g->get(0))) ||
          !number(toml::node_view<const toml::node>(g->get(1)))) {
        return Fail(fmt::format("{}: multipath \"gain\" must be [re, im]", where));
      }
      if (delay < 0 || delay > 1000) return Fail(fmt::format("{}: multipath \"delay\" must be 0..1000 samples", where));
      for (std::size_t k = 0; k < 2; ++k) {
        const double v = *number(toml::node_view<const toml::node>(g->get(k)));
        // number() passes inf and nan on, unlike read_number, so they have to be caught here.
        if (!std::isfinite(v) || std::abs(v) > 10.0)
          return Fail(fmt::format("{}: multipath \"gain\" {} is outside -10..10", where, v));
      }
      // Delays are stored in seconds, so a tap means the same at every output rate.
      imp.taps.push_back({delay / kChannelRate,
                          {*number(toml::node_view<const toml::node>(g->get(0))),
                           *number(toml::node_view<const toml::node>(g->get(1)))}});
    }
  }
  if (const auto* arr = t["gaps"].as_array()) {
    for (const auto& node : *arr) {
      const auto* g = node.as_table();
      Gap gap;
      if (!g || !known_keys(*g, {"start_s", "length_s"}, msg, where + " gaps") ||
          !read_bounded(*g, "start_s", gap.start_s, 0.0, kMaxSeconds, msg, where + " gaps") ||
          !read_bounded(*g, "length_s", gap.length_s, 0.0, kMaxSeconds, msg, where + " gaps")) {
        // An earlier failure would have returned, so msg is still empty when the entry was not a
        // table and holds the reader's message otherwise.
        return Fail(msg.empty() ? fmt::format("{}: \"gaps\" entries must be tables", where) : msg);
      }
      imp.gaps.push_back(gap);
    }
  }
  if (const auto* arr = t["levels"].as_array()) {
    for (const auto& node : *arr) {
      const auto* l = node.as_table();
      LevelStep step;
      if (!l || !known_keys(*l, {"at_s", "level_db"}, msg, where + " levels") ||
          !read_bounded(*l, "at_s", step.at_s, 0.0, kMaxSeconds, msg, where + " levels") ||
          !read_bounded(*l, "level_db", step.level_db, kMinLevelDb, kMaxLevelDb, msg, where + " levels")) {
        return Fail(msg.empty() ? fmt::format("{}: \"levels\" entries must be tables", where) : msg);
      }
      // The steps may be listed in any order, since ChannelSynth sorts its levels by time.
      imp.levels.push_back(step);
    }
  }
  const std::string link = t["kind"].value_or(std::string("data"));
  if (link != "data" && link != "common") return Fail(fmt::format("{}: \"kind\" must be \"data\" or \"common\"", where));
  if (link == "common" && ch.uplink) return Fail(fmt::format("{}: common channels are downlink channels", where));
  ch.started_s = plan.started_s;
  // The direction only matters for data channels, as a common channel with direction "up" was
  // refused above.
  ch.link = link == "common" ? LinkKind::common : ch.uplink ? LinkKind::up : LinkKind::down;
  if (t["traffic"]) {
    if (t["slots"]) return Fail(fmt::format("{}: give \"slots\" or \"traffic\", not both", where));
    const auto* arr = t["traffic"].as_array();
    if (!arr || arr->empty()) return Fail(fmt::format("{}: \"traffic\" must be a list of messages", where));
    // The items are read again with the seed each recording uses; reading them here checks them once.
    auto items = std::make_shared<std::vector<toml::table>>();
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const auto* s = arr->get(i)->as_table();
      if (!s) return Fail(fmt::format("{} traffic {}: must be a table", where, i + 1));
      // The tables are copied because the parsed document is local to parse_plan, while
      // read_traffic lives on in the plan. The shared pointer lets copies of the channel use one
      // list.
      items->push_back(*s);
    }
    const LinkKind kind = ch.link;
    // Each call starts a new generator from its seed and shares no random state with other calls.
    // The captures are by value, so the function does not depend on anything local to
    // read_channel.
    ch.read_traffic = [items, kind, where](std::uint64_t seed) -> std::expected<std::vector<TrafficItem>, std::string> {
      std::mt19937_64 rng(seed ^ 0x7472616666696300u);
      std::vector<TrafficItem> out;
      for (std::size_t i = 0; i < items->size(); ++i) {
        // One generator runs through all items in order, so a change in how many numbers one item
        // draws also changes what the items after it get.
        auto item = read_traffic_item((*items)[i], kind, fmt::format("{} traffic {}", where, i + 1), rng);
        if (!item) return Fail(item.error());
        out.push_back(std::move(*item));
      }
      return out;
    };
    // A mistake in the traffic is thus reported while the plan is being read, before any output is
    // opened. The items themselves are thrown away.
    if (auto checked = ch.read_traffic(plan.seed); !checked) return Fail(checked.error());
    // Traffic channels return here with slots left empty; everything below concerns slot lists.
    return ch;
  }
  if (link == "common") return Fail(fmt::format("{}: a common channel carries \"traffic\"", where));
  // A channel without slots would silently transmit idle slots only, which is what a plan cut off part-way
  // looks like.
  if (!t["slots"]) return Fail(fmt::format("{}: \"slots\" missing", where));
  if (!t["slots"].as_array()) return Fail(fmt::format("{}: \"slots\" must be a list", where));
  if (const auto* arr = t["slots"].as_array()) {
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const auto* s = arr->get(i)->as_table();
      const std::string slot_where = fmt::format("{} slot {}", where, i + 1);
      if (!s) return Fail(fmt::format("{}: must be a table", slot_where));
      auto item = read_slot(*s, slot_where);
      if (!item) return Fail(item.error());
      // True when exactly one of the two is uplink: an uplink channel takes nothing but uplink
      // slots, and a downlink channel takes none of them.
      if (ch.uplink != (item->kind == SlotItem::Kind::uplink)) {
        return Fail(fmt::format("{}: {} channels carry {} slots", slot_where, ch.uplink ? "up" : "down",
                                ch.uplink ? "only uplink" : "no uplink"));
      }
      ch.slots.push_back(std::move(*item));
    }
  }
  return ch;
}

}  // namespace

// Reads pairs of hex digits in either case, without separators or prefix. An odd length or any
// other character gives nullopt, while empty text gives an empty vector, so callers that need a
// fixed length check the size themselves.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Two digits per byte, with a leading zero where needed, so 10 becomes "0A" and parse_hex reads
// the text back to the same bytes.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) s += fmt::format("{:02X}", b);
  return s;
}

// The TOML library reports syntax errors by exception; they are caught here and returned as text
// with the line, like the other errors.
std::expected<Plan, std::string> parse_plan(std::string_view toml_text) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("plan: {} (line {})", e.description(), e.source().begin.line));
  }
  Plan plan;
  std::string msg;
  // rate starts from the plan's default, so a plan without "sample_rate" goes through the same
  // check against the allowed rates.
  double rate = plan.sample_rate, snr = NAN;
  if (!known_keys(root, {"sample_rate", "center_hz", "seed", "snr_db", "started_utc", "channel"}, msg, "plan") ||
      !read_number(root, "sample_rate", rate, msg, "plan") ||
      !read_bounded(root, "center_hz", plan.center_hz, 0.0, 1e10, msg, "plan") ||
      !read_bounded(root, "snr_db", snr, kMinSnrDb, kMaxSnrDb, msg, "plan")) {
    return Fail(msg);
  }
  if (std::find(std::begin(kAllowedRates), std::end(kAllowedRates), rate) == std::end(kAllowedRates)) {
    return Fail(fmt::format("plan: sample_rate {} is not one of 256000, 1024000, 1536000, 2048000", rate));
  }
  plan.sample_rate = static_cast<std::uint32_t>(rate);
  if (const auto seed = root["seed"]) {
    // Read as an integer and not through number(), because a double cannot hold every whole number
    // above 2^53 and a large seed would be rounded. TOML integers are signed, so a plan's seed
    // ends at 2^63 - 1.
    const auto* i = seed.as_integer();
    if (!i || i->get() < 0) return Fail("plan: \"seed\" must be a non-negative integer");
    plan.seed = static_cast<std::uint64_t>(i->get());
  }
  if (root["snr_db"]) plan.snr_db = snr;
  if (const auto s = root["started_utc"].value<std::string>()) {
    const auto at = tools::utc_stamp_seconds(*s);
    if (!at) return Fail(fmt::format("plan: \"started_utc\" = \"{}\": must read YYYYMMDD_HHMMSSmmm", *s));
    plan.started_utc = *s;
    // The start time is kept both as written and in seconds. read_channel copies the seconds into
    // each channel, so this has to come before the channels are read.
    plan.started_s = *at;
  }

  const auto* channels = root["channel"].as_array();
  if (!channels || channels->empty()) return Fail("plan: no [[channel]]");
  for (std::size_t i = 0; i < channels->size(); ++i) {
    const auto* t = channels->get(i)->as_table();
    if (!t) return Fail(fmt::format("plan: channel {} must be a table", i + 1));
    auto ch = read_channel(*t, plan, i);
    if (!ch) return Fail(ch.error());
    for (const auto& other : plan.channels) {
      // Ids have to be unique because run_txgen picks the --baseband channel by id. Default names
      // count too: an unnamed second channel clashes with a first one called "ch2".
      if (other.id == ch->id) return Fail(fmt::format("plan: channel id \"{}\" given twice", ch->id));
    }
    plan.channels.push_back(std::move(*ch));
  }
  return plan;
}

}  // namespace orvek::txgen
