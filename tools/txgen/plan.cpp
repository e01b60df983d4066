#include "plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/toml.h"

namespace orvek::txgen {
namespace {

using Fail = std::unexpected<std::string>;

std::optional<double> number(const toml::node_view<const toml::node>& v) {
  if (const auto* i = v.as_integer()) return static_cast<double>(i->get());
  if (const auto* f = v.as_floating_point()) return f->get();
  return std::nullopt;
}

// Reads an optional number into out; false (with msg) when present but not a number.
bool read_number(const toml::table& t, const char* key, double& out, std::string& msg, const std::string& where) {
  const auto v = t[key];
  if (!v) return true;
  const auto n = number(v);
  if (!n || !std::isfinite(*n)) {
    msg = fmt::format("{}: \"{}\" must be a number", where, key);
    return false;
  }
  out = *n;
  return true;
}

std::expected<SlotItem, std::string> read_slot(const toml::table& t, const std::string& where) {
  SlotItem item;
  const auto kind = t["kind"].value<std::string>();
  if (!kind) return Fail(fmt::format("{}: \"kind\" missing", where));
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
      if (!bytes || bytes->size() != 28) return Fail(fmt::format("{}: link \"payload\" must be 56 hex digits", where));
      item.payload = *bytes;
    }
  } else if (*kind == "voice") {
    item.kind = SlotItem::Kind::voice;
    if (const auto b = t["bits"].value<std::string>()) {
      if (b->size() != 158 || b->find_first_not_of("01") != std::string::npos) {
        return Fail(fmt::format("{}: voice \"bits\" must be 158 digits 0 or 1", where));
      }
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
      item.links.resize(static_cast<std::size_t>(count));
    }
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

std::expected<ChannelPlan, std::string> read_channel(const toml::table& t, const Plan& plan, std::size_t n) {
  ChannelPlan ch;
  std::string where = fmt::format("channel {}", n + 1);
  std::string msg;
  ch.id = t["id"].value_or(fmt::format("ch{}", n + 1));
  where = fmt::format("channel \"{}\"", ch.id);

  double freq = NAN;
  if (!read_number(t, "freq_hz", freq, msg, where) || !read_number(t, "offset_hz", ch.offset_hz, msg, where)) return Fail(msg);
  if (t["freq_hz"]) ch.offset_hz = freq - plan.center_hz;
  const double limit = plan.sample_rate * 0.5 - 75000.0;
  if (std::abs(ch.offset_hz) > limit) {
    return Fail(fmt::format("{}: {} Hz from the centre is outside the receive window (±{} Hz)", where, ch.offset_hz, limit));
  }

  const std::string dir = t["direction"].value_or(std::string("down"));
  if (dir != "down" && dir != "up") return Fail(fmt::format("{}: \"direction\" must be \"down\" or \"up\"", where));
  ch.uplink = dir == "up";

  Impairments& imp = ch.impairments;
  double timing = 0.0, phase_deg = 0.0, type_phase = 0.0, start_units = 96.0, snr = NAN;
  if (!read_number(t, "level_db", imp.level_db, msg, where) || !read_number(t, "cfo_hz", imp.cfo_hz, msg, where) ||
      !read_number(t, "timing_offset", timing, msg, where) || !read_number(t, "drift_ppm", imp.drift_ppm, msg, where) ||
      !read_number(t, "start_phase_deg", phase_deg, msg, where) ||
      !read_number(t, "slot_type_phase", type_phase, msg, where) ||
      !read_number(t, "start_units", start_units, msg, where) || !read_number(t, "snr_db", snr, msg, where)) {
    return Fail(msg);
  }
  if (t["snr_db"]) ch.snr_db = snr;
  imp.timing_offset_s = timing / kChannelRate;
  ch.start_phase = phase_deg * std::numbers::pi / 180.0;
  if (type_phase < 0 || type_phase > 15 || type_phase != std::floor(type_phase)) {
    return Fail(fmt::format("{}: \"slot_type_phase\" must be an integer 0..15", where));
  }
  ch.slot_type_phase = static_cast<std::uint8_t>(type_phase);
  if (start_units < 0 || start_units != std::floor(start_units) || start_units > 1e9) {
    return Fail(fmt::format("{}: \"start_units\" must be a whole number of units", where));
  }
  ch.start_units = static_cast<std::uint64_t>(start_units);
  imp.iq_swap = t["iq_swap"].value_or(false);
  if (std::abs(imp.drift_ppm) > 10000) return Fail(fmt::format("{}: \"drift_ppm\" out of range", where));

  if (const auto* arr = t["multipath"].as_array()) {
    for (const auto& node : *arr) {
      const auto* tap = node.as_table();
      if (!tap) return Fail(fmt::format("{}: \"multipath\" entries must be tables", where));
      double delay = 0.0;
      if (!read_number(*tap, "delay", delay, msg, where)) return Fail(msg);
      const auto* g = (*tap)["gain"].as_array();
      if (!g || g->size() != 2 || !number(toml::node_view<const toml::node>(g->get(0))) ||
          !number(toml::node_view<const toml::node>(g->get(1)))) {
        return Fail(fmt::format("{}: multipath \"gain\" must be [re, im]", where));
      }
      if (delay < 0 || delay > 1000) return Fail(fmt::format("{}: multipath \"delay\" must be 0..1000 samples", where));
      imp.taps.push_back({delay / kChannelRate,
                          {*number(toml::node_view<const toml::node>(g->get(0))),
                           *number(toml::node_view<const toml::node>(g->get(1)))}});
    }
  }
  if (const auto* arr = t["gaps"].as_array()) {
    for (const auto& node : *arr) {
      const auto* g = node.as_table();
      Gap gap;
      if (!g || !read_number(*g, "start_s", gap.start_s, msg, where) || !read_number(*g, "length_s", gap.length_s, msg, where)) {
        return Fail(msg.empty() ? fmt::format("{}: \"gaps\" entries must be tables", where) : msg);
      }
      imp.gaps.push_back(gap);
    }
  }
  if (const auto* arr = t["levels"].as_array()) {
    for (const auto& node : *arr) {
      const auto* l = node.as_table();
      LevelStep step;
      if (!l || !read_number(*l, "at_s", step.at_s, msg, where) || !read_number(*l, "level_db", step.level_db, msg, where)) {
        return Fail(msg.empty() ? fmt::format("{}: \"levels\" entries must be tables", where) : msg);
      }
      imp.levels.push_back(step);
    }
  }
  if (const auto* arr = t["slots"].as_array()) {
    for (std::size_t i = 0; i < arr->size(); ++i) {
      const auto* s = arr->get(i)->as_table();
      const std::string slot_where = fmt::format("{} slot {}", where, i + 1);
      if (!s) return Fail(fmt::format("{}: must be a table", slot_where));
      auto item = read_slot(*s, slot_where);
      if (!item) return Fail(item.error());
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
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (auto b : bytes) s += fmt::format("{:02X}", b);
  return s;
}

std::expected<Plan, std::string> parse_plan(std::string_view toml_text) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("plan: {} (line {})", e.description(), e.source().begin.line));
  }
  Plan plan;
  std::string msg;
  double rate = plan.sample_rate, seed = 1, snr = NAN;
  if (!read_number(root, "sample_rate", rate, msg, "plan") || !read_number(root, "center_hz", plan.center_hz, msg, "plan") ||
      !read_number(root, "seed", seed, msg, "plan") || !read_number(root, "snr_db", snr, msg, "plan")) {
    return Fail(msg);
  }
  if (std::find(std::begin(kAllowedRates), std::end(kAllowedRates), rate) == std::end(kAllowedRates)) {
    return Fail(fmt::format("plan: sample_rate {} is not one of 256000, 1024000, 1536000, 2048000", rate));
  }
  plan.sample_rate = static_cast<std::uint32_t>(rate);
  if (seed < 0 || seed != std::floor(seed)) return Fail("plan: \"seed\" must be a non-negative integer");
  plan.seed = static_cast<std::uint64_t>(seed);
  if (root["snr_db"]) plan.snr_db = snr;
  if (const auto s = root["started_utc"].value<std::string>()) plan.started_utc = *s;

  const auto* channels = root["channel"].as_array();
  if (!channels || channels->empty()) return Fail("plan: no [[channel]]");
  for (std::size_t i = 0; i < channels->size(); ++i) {
    const auto* t = channels->get(i)->as_table();
    if (!t) return Fail(fmt::format("plan: channel {} must be a table", i + 1));
    auto ch = read_channel(*t, plan, i);
    if (!ch) return Fail(ch.error());
    for (const auto& other : plan.channels) {
      if (other.id == ch->id) return Fail(fmt::format("plan: channel id \"{}\" given twice", ch->id));
    }
    plan.channels.push_back(std::move(*ch));
  }
  return plan;
}

}  // namespace orvek::txgen
