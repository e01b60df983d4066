#pragma once
// The command-line conventions every tool of the project follows: `--help` prints the usage on standard output
// and exits 0, a usage error prints the reason and the usage on standard error and exits 2, a failure exits 1.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvek::tools {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

struct OptionSpec {
  std::string_view name;  // with its dashes, e.g. "--seconds"
  bool takes_value = true;
  bool repeatable = false;  // may be given more than once; every value is kept in order
};

class Args {
 public:
  // Parses argv[1..]. A value is the next argument, or follows "=" ("--seconds=2"). "--" ends the options.
  // Positional arguments must number between min_positional and max_positional.
  static std::expected<Args, std::string> parse(std::span<char* const> argv, std::span<const OptionSpec> options,
                                                std::size_t min_positional, std::size_t max_positional);

  bool help() const { return help_; }
  bool has(std::string_view name) const { return values_.contains(std::string(name)); }
  std::optional<std::string> value(std::string_view name) const;
  // Every value of a repeatable option, in the order given.
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  bool help_ = false;
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> repeated_;
  std::vector<std::string> positional_;
};

// A finite decimal number within [lo, hi]; the message names the option and the value.
std::expected<double, std::string> number_in(std::string_view option, std::string_view text, double lo, double hi);
// A whole number written in decimal digits within [0, hi].
std::expected<std::uint64_t, std::string> whole_number(std::string_view option, std::string_view text,
                                                       std::uint64_t hi);

// Runs a tool's body with the conventions above: parses, answers --help, reports usage errors.
// `body` gets the parsed arguments and returns the exit status.
template <typename Body>
int run_tool(std::string_view tool, std::string_view usage, int argc, char** argv,
             std::span<const OptionSpec> options, std::size_t min_positional, std::size_t max_positional,
             Body&& body);

int usage_error(std::string_view tool, std::string_view usage, std::string_view message);
int failure(std::string_view tool, std::string_view message);
void print_usage(std::string_view usage);

template <typename Body>
int run_tool(std::string_view tool, std::string_view usage, int argc, char** argv,
             std::span<const OptionSpec> options, std::size_t min_positional, std::size_t max_positional,
             Body&& body) {
  auto args = Args::parse(std::span<char* const>(argv, static_cast<std::size_t>(argc)), options, min_positional,
                          max_positional);
  if (!args) return usage_error(tool, usage, args.error());
  if (args->help()) {
    print_usage(usage);
    return kExitOk;
  }
  return body(*args);
}

// A recorder's time stamp "YYYYMMDD_HHMMSSmmm" (UTC, as side files carry it) as Unix seconds; nothing when
// the text has another form or names no time.
std::optional<double> utc_stamp_seconds(std::string_view stamp);

}  // namespace orvek::tools
