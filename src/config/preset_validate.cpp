/*
 * Checks a preset body and collects the problems as messages, first those of the preset as a
 * whole, then channel by channel with the channel's index. Each field reports only the first rule
 * it breaks, while separate fields report independently. Duplicates are charged to the later
 * channel, and a value enters the seen sets only once it has passed the earlier rules for its
 * field.
 */
#include "config/preset_validate.h"

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/unicode.h"

namespace orvek::config {

namespace {

template <typename W>
void emit(W& w, std::span<const PresetError> errors) {
  w.begin_array();
  for (const PresetError& e : errors) {
    w.begin_object();
    w.key("channel");
    if (e.channel)
      w.u64(*e.channel);
    else
      w.null();
    w.key("message");
    w.string(e.message);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

bool is_valid_id(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  return true;
}

std::vector<PresetError> validate_preset(const PresetBody& body) {
  std::vector<PresetError> out;
  auto whole = [&](std::string message) { out.push_back({std::nullopt, std::move(message)}); };

  if (is_blank(body.label)) whole("label が空です");
  if (body.center_hz == 0)
    whole("center_hz は正の整数にしてください");
  else if (body.center_hz > kMaxPresetHz)
    whole("center_hz は 100 GHz 以下にしてください");
  if (!is_valid_id(body.tables)) whole(fmt::format("tables は小文字の英数字、-、_ で指定してください: {}", body.tables));
  if (body.channels.empty()) whole("channels を 1 つ以上指定してください");

  // Pair targets are looked up among every id as written, valid or not.
  std::unordered_set<std::string_view> all_ids;
  for (const Channel& c : body.channels) all_ids.insert(c.id);
  // These sets hold views into the strings of `body`, so they must not outlive it.
  std::unordered_set<std::string_view> seen_ids;
  std::unordered_set<std::uint64_t> seen_freqs;
  std::set<std::string> seen_forms;

  for (std::size_t k = 0; k < body.channels.size(); ++k) {
    const Channel& c = body.channels[k];
    auto add = [&](std::string message) { out.push_back({k, std::move(message)}); };

    if (!is_valid_id(c.id))
      add(fmt::format("id は小文字の英数字、-、_ で指定してください: {}", c.id));
    else if (!seen_ids.insert(c.id).second)
      add(fmt::format("id が重複しています: {}", c.id));

    if (c.freq_hz == 0)
      add("freq_hz は正の整数にしてください");
    else if (c.freq_hz > kMaxPresetHz)
      add("freq_hz は 100 GHz 以下にしてください");
    else if (!seen_freqs.insert(c.freq_hz).second)
      add(fmt::format("freq_hz が重複しています: {}", c.freq_hz));

    // Uniqueness is judged on the file-name form, because files are keyed by it: "A/B" and "AB"
    // both become "AB" and collide, though the names differ.
    std::string form = channel_file_name(c.name);
    if (form.empty())
      add("name が空、またはファイル名に使えない文字だけです");
    else if (!seen_forms.insert(std::move(form)).second)
      add(fmt::format("name が重複しています: {}", c.name));

    if (is_blank(c.group)) add("group が空です");

    // A channel may not pair with itself, but the link need not be mutual: d1 may name u1 while u1
    // names nobody.
    if (c.pair && (*c.pair == c.id || !all_ids.contains(*c.pair)))
      add(fmt::format("pair のチャンネルがありません: {}", *c.pair));
  }
  return out;
}

void write_json(json::Writer& w, std::span<const PresetError> errors) { emit(w, errors); }
void write_json(json::ValueBuilder& w, std::span<const PresetError> errors) { emit(w, errors); }

}  // namespace orvek::config
