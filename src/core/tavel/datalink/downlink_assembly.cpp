#include "core/tavel/datalink/downlink_assembly.h"

#include <algorithm>
#include <limits>

#include "core/tavel/datalink/downlink_fields.h"
#include "core/tavel/datalink/downlink_detail.h"
#include "core/tavel/datalink/downlink_dispatch.h"
#include "core/tavel/datalink/downlink_message.h"
#include "core/tavel/datalink/downlink_record.h"
#include "core/tavel/datalink/notice_text.h"

namespace orvek::datalink {
namespace {

json::Value part_ref(bool one_group, std::uint8_t g, std::uint8_t p) {
  if (one_group) return json::Value(std::uint64_t{p});
  DetailMap o;
  o.set("group", json::Value(std::uint64_t{g}));
  o.set("part", json::Value(std::uint64_t{p}));
  return json::Value(std::move(o));
}

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

}  // namespace

std::vector<DatalinkRecord> finish_notice_message(DownlinkState& s) {
  if (!s.pending) return {};
  PendingMessage m = std::move(*s.pending);
  s.pending.reset();
  if (m.sdu_overlap) return {};
  const auto h = validated_header(m);
  if (h && h->multi_part) return store_notice_part(s, m);
  if (message_complete(m) && m.unverified_words.empty()) {
    if (!h) return {};
    const std::size_t total = std::size_t{(*header_word(m))[1]} + 2;
    const auto bytes = message_bytes(m, 0, total);
    if (!bytes) return {};
    auto records = dispatch_downlink(s, {m.start_position, m.start_time, m.slot}, bytes_to_hex(m.address), *bytes);
    if (records.size() > 1) records.resize(1);
    return records;
  }
  auto d = message_detail(m);
  if (!d) return {};
  if (m.unverified_words.empty()) {
    if (const json::Value* id = d->find("message_id"); id && id->is_string()) {
      const std::string t = text_of(body_or_text(*d));
      if (significant_char_count(t) > 0 || d->find("title")) remember_notice(s, id->as_string(), notice_summary(*d, t));
    }
  }
  std::vector<DatalinkRecord> out;
  out.push_back(make_datalink_record(tables_or_empty(s.tables), m.start_position, m.slot, "notice_fragment",
                                     std::move(*d)));
  return out;
}

DetailMap assemble_notice_detail(const PartialEntry& e) {
  DetailMap base;
  bool have_base = false;
  if (auto it = e.parts.find({1, 1}); it != e.parts.end()) {
    if (auto d = message_detail(it->second)) {
      base = std::move(*d);
      have_base = true;
    }
  }
  if (!have_base && !e.parts.empty()) {
    if (auto h = validated_header(e.parts.begin()->second)) base = std::move(h->map);
  }
  for (const char* k : {"words", "words_seen", "words_total", "missing", "unverified_words", "part", "group",
                        "groups", "length", "body_offset"})
    base.erase(k);
  const bool one_group = e.groups <= 1;
  if (!one_group) base.erase("parts");

  StatusBytes combined;
  std::vector<TextSpan> body_spans;
  std::vector<std::uint8_t> sum_bytes;
  bool complete = true, any_unverified = false;
  std::uint64_t words_received = 0;
  json::Array missing_groups, missing_parts, part_details, parts_seen;
  for (unsigned g = 1; g <= e.groups; ++g) {
    const auto gp = e.group_parts.find(static_cast<std::uint8_t>(g));
    if (gp == e.group_parts.end()) {
      combined.emplace_back(0, ByteStatus::Missing);
      missing_groups.emplace_back(std::uint64_t{g});
      complete = false;
      continue;
    }
    for (unsigned p = 1; p <= gp->second; ++p) {
      const auto key = std::make_pair(static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(p));
      const auto it = e.parts.find(key);
      if (it == e.parts.end()) {
        combined.emplace_back(0, ByteStatus::Missing);
        missing_parts.push_back(part_ref(one_group, key.first, key.second));
        complete = false;
        continue;
      }
      const PendingMessage& m = it->second;
      parts_seen.push_back(part_ref(one_group, key.first, key.second));
      const std::vector<std::uint8_t>* hw = header_word(m);
      const std::size_t L = hw && hw->size() > 1 ? (*hw)[1] : 0;
      const bool last = p == gp->second && g == e.groups;
      const std::size_t end = last ? L : L + 2;
      const bool first = g == 1 && p == 1;
      const std::size_t start = std::min<std::size_t>(end, first ? 127 : 16);
      const StatusBytes bytes = message_bytes_with_status(m, start, end);
      // Each part's body is read from its own start: a character cut by a lost word does not pair across it.
      body_spans.push_back({combined.size(), combined.size() + bytes.size(), combined.size()});
      combined.insert(combined.end(), bytes.begin(), bytes.end());
      if (auto sb = message_bytes(m, first ? 37 : 16, L + 2)) sum_bytes.insert(sum_bytes.end(), sb->begin(), sb->end());
      else complete = false;
      any_unverified = any_unverified || !m.unverified_words.empty();
      words_received += m.words.size();
      if (!message_complete(m)) complete = false;

      DetailMap pd;
      pd.set("part", json::Value(std::uint64_t{p}));
      if (!one_group) pd.set("group", json::Value(std::uint64_t{g}));
      pd.set("words_received", json::Value(std::uint64_t{m.words.size()}));
      pd.set("words_total", m.has_first_word ? json::Value(m.words_total) : json::Value());
      std::vector<std::uint8_t> miss;
      for (int d = first_word_number(m); d >= 0; --d)
        if (!m.words.contains(static_cast<std::uint8_t>(d))) miss.push_back(static_cast<std::uint8_t>(d));
      pd.set("missing", byte_list_value(miss));
      const std::vector<std::uint8_t> unv(m.unverified_words.begin(), m.unverified_words.end());
      pd.set("unverified_words", byte_list_value(unv));
      part_details.emplace_back(std::move(pd));
    }
  }
  json::Value checksum_ok;
  if (complete) {
    bool ok = false;
    if (sum_bytes.size() >= 2) {
      std::uint32_t s = 0;
      for (std::size_t i = 0; i + 2 < sum_bytes.size(); ++i) s = (s + sum_bytes[i]) & 0xFFFF;
      ok = s == (static_cast<std::uint32_t>(sum_bytes[sum_bytes.size() - 2]) << 8 | sum_bytes.back());
    }
    checksum_ok = json::Value(ok);
  }
  const QualityText text = join_text_pieces(decode_placed_pieces(combined, body_spans));

  std::uint64_t parts_total = 0;
  for (const auto& [g, n] : e.group_parts) parts_total += n;
  base.set("text", json::Value(text.text));
  base.set("body_text", json::Value(text.text));
  base.set("body_runs", quality_runs_json(text.runs));
  base.set("complete", json::Value(complete));
  base.set("checksum_ok", checksum_ok);
  base.set("parts_total", missing_groups.empty() ? json::Value(parts_total) : json::Value());
  base.set("parts_seen", json::Value(std::move(parts_seen)));
  if (!one_group) {
    base.set("groups_total", json::Value(std::uint64_t{e.groups}));
    base.set("missing_groups", json::Value(std::move(missing_groups)));
  }
  base.set("missing_parts", json::Value(std::move(missing_parts)));
  base.set("part_details", json::Value(std::move(part_details)));
  base.set("words_received", json::Value(words_received));
  const char* reception = any_unverified ? "unverified"
                          : complete     ? (checksum_ok.as_bool() ? "verified" : "checksum_failed")
                                         : "partial";
  base.set("reception", json::Value(reception));
  return base;
}

DatalinkRecord notice_record(DownlinkState& s, PartialEntry entry) {
  DetailMap d = assemble_notice_detail(entry);
  const json::Value* reception = d.find("reception");
  const bool unverified = reception && reception->is_string() && reception->as_string() == "unverified";
  if (const json::Value* id = d.find("message_id"); !unverified && id && id->is_string())
    remember_notice(s, id->as_string(), notice_summary(d, text_of(d.find("body_text"))));
  const json::Value* complete = d.find("complete");
  const bool verified = reception && reception->is_string() && reception->as_string() == "verified";
  const char* kind = complete && complete->is_bool() && complete->as_bool() && verified ? "notice" : "notice_fragment";
  return make_datalink_record(tables_or_empty(s.tables), entry.position, entry.slot, kind, std::move(d));
}

std::vector<DatalinkRecord> store_notice_part(DownlinkState& s, const PendingMessage& part) {
  std::vector<DatalinkRecord> out;
  const auto h = validated_header(part);
  const std::vector<std::uint8_t>* hw = header_word(part);
  if (!h || !h->multi_part || !hw || hw->size() < 16) return out;
  const json::Value* id = h->map.find("message_id");
  if (!id || !id->is_string()) return out;
  const auto group = static_cast<std::uint8_t>(number_of(h->map, "group"));
  const auto groups = static_cast<std::uint8_t>(number_of(h->map, "groups"));
  const auto p = static_cast<std::uint8_t>(number_of(h->map, "part"));
  const auto parts = static_cast<std::uint8_t>(number_of(h->map, "parts"));
  const std::array<std::uint8_t, 3> marker{(*hw)[13], (*hw)[14], (*hw)[15]};
  NoticeKey key{std::vector<std::uint8_t>(id->as_string().begin(), id->as_string().end()),
                static_cast<std::uint32_t>((*hw)[2]) << 24 | static_cast<std::uint32_t>((*hw)[3]) << 16 |
                    static_cast<std::uint32_t>((*hw)[4]) << 8 | (*hw)[5]};

  // A discarded entry ends in the same record an expired one gets, so no received part vanishes unseen.
  if (auto it = s.notice_entries.find(key); it != s.notice_entries.end()) {
    const PartialEntry& e = it->second;
    const auto gp = e.group_parts.find(group);
    const bool stale = e.groups != groups || (gp != e.group_parts.end() && gp->second != parts) ||
                       e.type != (*hw)[0] || e.marker != marker || part.start_time - e.time > 2.5;
    if (stale) {
      PartialEntry old = std::move(it->second);
      s.notice_entries.erase(it);
      out.push_back(notice_record(s, std::move(old)));
    }
  }
  if (!s.notice_entries.contains(key) && s.notice_entries.size() >= kNoticeEntriesMax) {
    auto oldest = s.notice_entries.begin();
    for (auto it = s.notice_entries.begin(); it != s.notice_entries.end(); ++it)
      if (std::strong_order(it->second.time, oldest->second.time) < 0) oldest = it;
    PartialEntry old = std::move(oldest->second);
    s.notice_entries.erase(oldest);
    out.push_back(notice_record(s, std::move(old)));
  }
  auto [it, created] = s.notice_entries.try_emplace(key);
  PartialEntry& e = it->second;
  if (created) {
    e.position = part.start_position;
    e.first_time = part.start_time;
    e.slot = part.slot;
    e.groups = groups;
    e.type = (*hw)[0];
    e.marker = marker;
  }
  e.time = part.last_time;
  e.group_parts[group] = parts;
  e.parts[{group, p}] = part;
  if (group == groups && p == parts) {
    PartialEntry done = std::move(it->second);
    s.notice_entries.erase(it);
    out.push_back(notice_record(s, std::move(done)));
  }
  return out;
}

}  // namespace orvek::datalink
