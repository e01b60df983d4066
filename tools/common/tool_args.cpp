/*
 * Turns a command line into options and positional arguments, checks the values they carry, and
 * prints the messages tools end with. Parsing is driven by the caller's option table and leaves
 * values as text; number_in and whole_number convert them afterwards, with the option's name
 * passed in for the message. Expected errors are returned as strings, and usage_error and failure
 * turn such a string into output and an exit status.
 */
#include "tool_args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace orvek::tools {

std::expected<Args, std::string> Args::parse(std::span<char* const> argv, std::span<const OptionSpec> options,
                                             std::size_t min_positional, std::size_t max_positional) {
  Args out;
  bool options_done = false;
  // Index 0 is the program's name.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    // A lone "-" is positional, so it can stand for standard input; "-5" is looked up as an option
    // unless "--" came before it.
    if (options_done || a.size() < 2 || a[0] != '-') {
      out.positional_.emplace_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      out.help_ = true;
      continue;
    }
    // Without "=", find gives npos and substr then keeps the whole argument as the name.
    const std::size_t eq = a.find('=');
    const std::string_view name = a.substr(0, eq);
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& o : options)
      if (o.name == name) spec = &o;
    if (!spec) return std::unexpected(fmt::format("unknown option {}", name));
    if (!spec->repeatable && out.values_.contains(std::string(name))) return std::unexpected(fmt::format("{} given twice", name));
    std::string value;
    if (spec->takes_value) {
      if (eq != std::string_view::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < argv.size()) {
        // The next argument is taken as it is, even if it starts with a dash: "--seconds -2" gives
        // "-2".
        value = argv[++i];
      } else {
        return std::unexpected(fmt::format("{} needs a value", name));
      }
    } else if (eq != std::string_view::npos) {
      return std::unexpected(fmt::format("{} takes no value", name));
    }
    // Copied here first, because the next line moves the value away.
    if (spec->repeatable) out.repeated_[std::string(name)].push_back(value);
    // Flags are stored too, with empty text, so has() works for them; for a repeatable option
    // value() gives the last one.
    out.values_.insert_or_assign(std::string(name), std::move(value));
  }
  // Help is answered before the counts are checked, so "--help" alone works for a tool that needs
  // arguments.
  if (out.help_) return out;
  if (out.positional_.size() < min_positional) return std::unexpected(std::string("missing arguments"));
  if (out.positional_.size() > max_positional)
    return std::unexpected(fmt::format("unexpected argument {}", out.positional_[max_positional]));
  return out;
}

std::optional<std::string> Args::value(std::string_view name) const {
  const auto it = values_.find(std::string(name));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Args::values(std::string_view name) const {
  const auto it = repeated_.find(std::string(name));
  if (it == repeated_.end()) return {};
  return it->second;
}

std::expected<double, std::string> number_in(std::string_view option, std::string_view text, double lo, double hi) {
  double v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Stopping short of the end refuses "1.5x"; the finite check is needed because from_chars also
  // accepts "inf" and "nan".
  if (ec != std::errc() || p != text.data() + text.size() || !std::isfinite(v))
    return std::unexpected(fmt::format("{}: \"{}\" is not a number", option, text));
  if (v < lo || v > hi) return std::unexpected(fmt::format("{}: {} is outside {}..{}", option, text, lo, hi));
  return v;
}

std::expected<std::uint64_t, std::string> whole_number(std::string_view option, std::string_view text,
                                                       std::uint64_t hi) {
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // For an unsigned type from_chars takes no sign, so "-1" is refused rather than wrapped to a
  // huge number.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v > hi)
    return std::unexpected(fmt::format("{}: \"{}\" is not a whole number 0..{}", option, text, hi));
  return v;
}

void print_usage(std::string_view usage) { std::fwrite(usage.data(), 1, usage.size(), stdout); }

int usage_error(std::string_view tool, std::string_view usage, std::string_view message) {
  fmt::print(stderr, "{}: {}\n{}", tool, message, usage);
  return kExitUsage;
}

int failure(std::string_view tool, std::string_view message) {
  fmt::print(stderr, "{}: {}\n", tool, message);
  return kExitFailure;
}

std::optional<double> utc_stamp_seconds(std::string_view s) {
  // Eight date digits, the underscore and nine time digits make 18.
  if (s.size() != 18 || s[8] != '_') return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return std::nullopt;
  // Every position read through this was checked to be a digit, so stoi cannot throw.
  const auto n = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(s.substr(at, len))); };
  std::tm tm{};
  tm.tm_year = n(0, 4) - 1900;
  tm.tm_mon = n(4, 2) - 1;
  tm.tm_mday = n(6, 2);
  tm.tm_hour = n(9, 2);
  tm.tm_min = n(11, 2);
  tm.tm_sec = n(13, 2);
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  // timegm reads the fields as UTC, whatever the local zone: "19700102_000001500" gives 86401 +
  // 0.5 = 86401.5.
  return static_cast<double>(timegm(&tm)) + n(15, 3) / 1000.0;
}

}  // namespace orvek::tools
