/*
 * Checks a whole configuration against the loaded presets and turns the problems into codes, user
 * text and JSON. validate_config gathers the problems in one vector: the output settings first,
 * then each radio in turn, then pairs of the presets those radios use. code and message each pick
 * their text by visiting the variant in the error, and emit calls both, writing the fields of the
 * error's kind between them. Nothing is kept from one call to the next.
 */
#include "config/config_check.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json/builder.h"
#include "base/unicode.h"

namespace orvek::config {

namespace {

// Merges a set of lambdas into one callable, so std::visit picks the branch for the alternative
// held. There is no catch-all branch anywhere here: a new alternative in ConfigError::kind fails
// to compile in code, message and emit until each handles it.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

// The shortest decimal text that reads back to the same double, never with an exponent.
std::string ppm_text(double v) {
  // Non-finite values do get here, since validate_config reports them as BadPpm; spelling them out
  // first keeps their text independent of to_chars.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];  // the longest fixed form of a double (a subnormal) fits
  // Without a precision argument to_chars gives the shortest digits that read back: 1000.5 stays
  // "1000.5", and 1e21 becomes a 1 with 21 zeros. It writes no terminator, so r.ptr marks the end
  // of the text.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// freq_hz / 1e6 with exactly six decimals, in integer arithmetic so no rounding creeps in.
std::string mhz_text(std::uint64_t hz) { return fmt::format("{}.{:06}", hz / 1'000'000, hz % 1'000'000); }

// Judges only the form of the host and resolves nothing, so a well-formed name that does not exist
// passes.
bool host_ok(std::string_view host) { return !host.empty() && !contains_white_space(host); }

// Name, pair and group are left out on purpose of the comparison: presets may differ in them for
// the same channel id without a conflict.
bool same_channel_content(const Channel& a, const Channel& b) {
  return a.freq_hz == b.freq_hz && a.direction == b.direction && a.kind == b.kind;
}

}  // namespace

// The branches return string literals, so the view stays valid after the error is destroyed.
std::string_view code(const ConfigError& e) {
  return std::visit(Overload{
                        [](const ConfigError::UnknownPreset&) { return "unknown_preset"; },
                        [](const ConfigError::ChannelConflict&) { return "channel_conflict"; },
                        [](const ConfigError::UnknownChannel&) { return "unknown_channel"; },
                        [](const ConfigError::OutsideWindow&) { return "outside_window"; },
                        [](const ConfigError::BadSampleRate&) { return "bad_sample_rate"; },
                        [](const ConfigError::BadPpm&) { return "bad_ppm"; },
                        [](const ConfigError::BadRtlTcpAddress&) { return "bad_rtl_tcp_address"; },
                        [](const ConfigError::BadSpyServerAddress&) { return "bad_spy_server_address"; },
                        [](const ConfigError::BadTcpSinkAddress&) { return "bad_tcp_sink_address"; },
                        [](const ConfigError::BadBoundaryHour&) { return "bad_boundary_hour"; },
                        [](const ConfigError::DuplicateRadioId&) { return "duplicate_radio_id"; },
                        [](const ConfigError::Save&) { return "save"; },
                    },
                    e.kind);
}

// Numbers that need a fixed look go through the helpers above: a conflict at 851012500 Hz reads
// "851.012500" MHz, and a ppm is never shown with an exponent.
std::string message(const ConfigError& e) {
  return std::visit(
      Overload{
          [](const ConfigError::UnknownPreset& v) {
            return fmt::format("無線機 {}: プリセットが選ばれていないか、見つからない", v.radio);
          },
          [](const ConfigError::ChannelConflict& v) {
            return fmt::format(
                "プリセット「{}」と「{}」で、波「{}」（{} MHz）の内容が食い違っている（記録が混ざるので同時には使えない）",
                v.preset_a, v.preset_b, v.name, mhz_text(v.freq_hz));
          },
          [](const ConfigError::UnknownChannel& v) {
            return fmt::format("無線機 {}: チャンネル {} はプリセットに無い", v.radio, v.channel);
          },
          [](const ConfigError::OutsideWindow& v) {
            return fmt::format("無線機 {}: チャンネル {} は受信窓の外（または DC・窓端に近すぎる）", v.radio, v.channel);
          },
          [](const ConfigError::BadSampleRate& v) {
            return fmt::format("無線機 {}: サンプルレート {} は使えない（256k / 1.024M / 1.536M / 2.048M）", v.radio,
                               v.sample_rate);
          },
          [](const ConfigError::BadPpm& v) {
            return fmt::format("無線機 {}: ppm {} は範囲外（|ppm| ≤ 1000)", v.radio, ppm_text(v.ppm));
          },
          [](const ConfigError::BadRtlTcpAddress& v) {
            return fmt::format(
                "無線機 {}: rtl_tcp の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）", v.radio);
          },
          [](const ConfigError::BadSpyServerAddress& v) {
            return fmt::format(
                "無線機 {}: SpyServer の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）", v.radio);
          },
          [](const ConfigError::BadTcpSinkAddress&) {
            // std::visit needs the same return type from every branch, and the others return the
            // std::string of fmt::format; a bare literal would not compile.
            return std::string("TCP の送り先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）");
          },
          [](const ConfigError::BadBoundaryHour& v) {
            return fmt::format("日付境界の時刻 {} は 0〜23 で指定する", v.hour);
          },
          [](const ConfigError::DuplicateRadioId& v) { return fmt::format("無線機 ID {} が重複している", v.radio); },
          [](const ConfigError::Save& v) { return fmt::format("設定の保存に失敗: {}", v.error); },
      },
      e.kind);
}

// A failed check stops only the checks that depend on it: a radio without a usable preset skips
// its channel checks, but a bad rate or ppm skips nothing. The lookup tables hold views and
// pointers into both arguments, which must therefore stay unchanged during the call; the errors
// own copies of their strings.
std::expected<void, std::vector<ConfigError>> validate_config(const AppConfig& config,
                                                              std::span<const Preset> presets) {
  std::vector<ConfigError> out;
  auto add = [&](auto v) { out.push_back(ConfigError{std::move(v)}); };

  if (config.output.day_boundary_hour >= 24) add(ConfigError::BadBoundaryHour{config.output.day_boundary_hour});

  const TcpSinkConfig& sink = config.output.tcp;
  // A sink that is switched off is not checked, so an incomplete address does not block saving.
  if (sink.enabled && (!host_ok(sink.host) || sink.port == 0)) add(ConfigError::BadTcpSinkAddress{});

  // Hash lookups keep the check linear in the receivers: configurations with very many of them are checked
  // at every save.
  std::unordered_map<std::string_view, const Preset*> by_id;
  for (const Preset& p : presets) by_id.emplace(p.id, &p);  // the first of a repeated id, as a search finds
  // The sets only answer whether an id was seen; the vector keeps the order of first use, which
  // makes the order of the conflict reports repeatable.
  std::unordered_set<std::string_view> seen_radios, used_ids;
  std::vector<const Preset*> used;
  for (const RadioConfig& r : config.radios) {
    // Reported at the second and each later occurrence, so three radios sharing an id give two
    // errors. The repeated radio still goes through the checks below.
    if (!seen_radios.insert(r.id).second) add(ConfigError::DuplicateRadioId{r.id});

    if (std::find(std::begin(kAllowedSampleRates), std::end(kAllowedSampleRates), r.sample_rate) ==
        std::end(kAllowedSampleRates))
      add(ConfigError::BadSampleRate{r.id, r.sample_rate});

    // NaN compares false with everything and would pass the range test alone, hence the isfinite
    // test. Exactly 1000 and -1000 are accepted.
    if (!std::isfinite(r.ppm) || std::fabs(r.ppm) > kMaxAbsPpm) add(ConfigError::BadPpm{r.id, r.ppm});

    if (const auto* t = std::get_if<DeviceSelector::RtlTcp>(&r.device.kind)) {
      // A driver launched on this device listens locally; only its port matters.
      if ((!t->launch_driver && !host_ok(t->host)) || t->port == 0) add(ConfigError::BadRtlTcpAddress{r.id});
    } else if (const auto* s = std::get_if<DeviceSelector::SpyServer>(&r.device.kind)) {
      if (!host_ok(s->host) || s->port == 0) add(ConfigError::BadSpyServerAddress{r.id});
    }

    const Preset* preset = nullptr;
    // An unset preset and an id that no preset has both leave the pointer null and give the same
    // error.
    if (r.preset) {
      if (const auto it = by_id.find(*r.preset); it != by_id.end()) preset = it->second;
    }
    if (!preset) {
      add(ConfigError::UnknownPreset{r.id});
      continue;
    }
    // Radios sharing a preset add it once, so a preset is never compared with itself below.
    if (used_ids.insert(preset->id).second) used.push_back(preset);

    // Half the sample rate less a 75 kHz margin at the edge: 2'048'000 gives 949 kHz, 256'000
    // gives 53 kHz. A rate already reported as bad is still used; at 150'000 the limit is 0 and
    // every monitored channel found in the preset is reported as outside too.
    const double limit = static_cast<double>(r.sample_rate) * 0.5 - 75'000.0;
    for (const std::string& m : r.monitored) {
      const auto ch = std::find_if(preset->channels.begin(), preset->channels.end(),
                                   [&](const Channel& c) { return c.id == m; });
      if (ch == preset->channels.end()) {
        add(ConfigError::UnknownChannel{r.id, m});
        continue;
      }
      // Converted to double before subtracting, because an unsigned difference would wrap for a
      // channel below the centre. With the centre at 851'000'000, a channel at 850'995'000 is 5
      // kHz away and is reported; distances of exactly 10 kHz or exactly the limit pass.
      const double d = std::fabs(static_cast<double>(ch->freq_hz) - static_cast<double>(r.center_hz));
      if (d < 10'000.0 || d > limit) add(ConfigError::OutsideWindow{r.id, m});
    }
  }

  // Visits each unordered pair of used presets once, so three presets give three comparisons, with
  // the earlier used one as preset_a.
  for (std::size_t i = 0; i < used.size(); ++i) {
    for (std::size_t j = i + 1; j < used.size(); ++j) {
      const Preset& a = *used[i];
      const Preset& b = *used[j];
      // File-name forms of b's names, computed once per pair.
      std::vector<std::string> b_forms;
      b_forms.reserve(b.channels.size());
      for (const Channel& cb : b.channels) b_forms.push_back(channel_file_name(cb.name));
      bool found = false;
      for (const Channel& ca : a.channels) {
        const std::string a_form = channel_file_name(ca.name);
        for (std::size_t n = 0; n < b.channels.size() && !found; ++n) {
          const Channel& cb = b.channels[n];
          // The same id means the same channel, so its content must agree. Different ids must not
          // end up with the same file name: "A/1" and "A1" both become "A1" and so conflict.
          const bool conflict = ca.id == cb.id ? !same_channel_content(ca, cb) : a_form == b_forms[n];
          if (conflict) {
            add(ConfigError::ChannelConflict{ca.id, ca.name, ca.freq_hz, a.label, b.label});
            // Ends the inner loop through its condition and the outer one through the break below,
            // so a pair of presets yields at most one conflict, the first in a's channel order.
            found = true;
          }
        }
        if (found) break;
      }
    }
  }

  // An empty list has to become the success value; otherwise callers would see a failure with no
  // reason in it.
  if (out.empty()) return {};
  return std::unexpected(std::move(out));
}

namespace {

// A template over the writer, so streamed text and a built value get the same keys from one place.
// An empty span gives an empty array.
template <typename W>
void emit(W& w, std::span<const ConfigError> errors) {
  auto text = [&](std::string_view k, std::string_view v) {
    w.key(k);
    w.string(v);
  };
  auto number = [&](std::string_view k, std::uint64_t v) {
    w.key(k);
    w.u64(v);
  };
  w.begin_array();
  for (const ConfigError& e : errors) {
    w.begin_object();
    text("code", code(e));
    std::visit(Overload{
                   [&](const ConfigError::UnknownPreset& v) { text("radio", v.radio); },
                   [&](const ConfigError::ChannelConflict& v) {
                     text("channel", v.channel);
                     text("name", v.name);
                     number("freq_hz", v.freq_hz);
                     text("preset_a", v.preset_a);
                     text("preset_b", v.preset_b);
                   },
                   [&](const ConfigError::UnknownChannel& v) {
                     text("radio", v.radio);
                     text("channel", v.channel);
                   },
                   [&](const ConfigError::OutsideWindow& v) {
                     text("radio", v.radio);
                     text("channel", v.channel);
                   },
                   [&](const ConfigError::BadSampleRate& v) {
                     text("radio", v.radio);
                     number("sample_rate", v.sample_rate);
                   },
                   [&](const ConfigError::BadPpm& v) {
                     text("radio", v.radio);
                     // JSON has no NaN or infinity, so the key stays and its value is null; the
                     // message still names the value through ppm_text.
                     w.key("ppm");
                     if (std::isfinite(v.ppm))
                       w.f64(v.ppm);
                     else
                       w.null();
                   },
                   [&](const ConfigError::BadRtlTcpAddress& v) { text("radio", v.radio); },
                   [&](const ConfigError::BadSpyServerAddress& v) { text("radio", v.radio); },
                   [&](const ConfigError::BadTcpSinkAddress&) {},
                   [&](const ConfigError::BadBoundaryHour& v) { number("hour", v.hour); },
                   [&](const ConfigError::DuplicateRadioId& v) { text("radio", v.radio); },
                   [&](const ConfigError::Save&) {},  // its text is in the message only
               },
               e.kind);
    text("message", message(e));
    w.end_object();
  }
  w.end_array();
}

}  // namespace

json::Value config_errors_to_json(std::span<const ConfigError> errors) {
  json::ValueBuilder w;
  emit(w, errors);
  return w.take();
}

void write_json(json::Writer& w, std::span<const ConfigError> errors) { emit(w, errors); }

}  // namespace orvek::config
