/*
 * Turns the command line into one txgen run: options are checked first, then the plan is read and
 * overridden, every channel is built, and the samples are rendered into a set of output files.
 * With --baseband a single channel is written as float samples plus a listing; otherwise all
 * channels are mixed, quantised to bytes and written with a side file and a listing. Problems with
 * the options return the usage exit code and print the usage text, while later ones return the
 * failure code with the message alone. The outputs are committed only after every write has
 * succeeded.
 */
#include "cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include "base/read_file.h"
#include "tool_args.h"
#include "tool_files.h"

#include "render.h"

namespace orvek::txgen {
namespace {

constexpr const char* kUsage =
    "usage: txgen --plan PLAN.toml --out FILE [--seconds S] [--snr DB] [--seed N] [--baseband CHANNEL]\n"
    "             [--listing FILE]\n"
    "  writes FILE as unsigned 8-bit I/Q at the plan's rate with its side file (FILE's stem + .json), or with\n"
    "  --baseband the channel's 38400 S/s baseband as interleaved 32-bit float I/Q; the listing of what was\n"
    "  sent goes to FILE's stem + .listing.json unless --listing names another file. S is 0.04..3600 seconds\n"
    "  (default 1), DB -30..100 (the plan's by default), N a whole number.\n";

constexpr tools::OptionSpec kOptions[] = {{"--plan"},    {"--out"},  {"--seconds"}, {"--snr"},
                                          {"--seed"},    {"--baseband"}, {"--listing"}};

int usage_error(std::FILE* err, std::string_view message) {
  fmt::print(err, "txgen: {}\n{}", message, kUsage);
  return tools::kExitUsage;
}

int fail(std::FILE* err, std::string_view message) {
  fmt::print(err, "txgen: {}\n", message);
  return tools::kExitFailure;
}

}  // namespace

int run_txgen(std::span<const std::string> args, std::FILE* err) {
  // The parser wants a char* array with the program name in front. The pointers borrow from args,
  // which therefore has to outlive parsed.
  std::vector<char*> argv{const_cast<char*>("txgen")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  auto parsed = tools::Args::parse(argv, kOptions, 0, 0);
  if (!parsed) return usage_error(err, parsed.error());
  // Help is answered before the check for required options, so --help works alone.
  if (parsed->help()) {
    tools::print_usage(kUsage);
    return tools::kExitOk;
  }
  const auto plan_path = parsed->value("--plan");
  const auto out_path = parsed->value("--out");
  if (!plan_path || !out_path) return usage_error(err, "--plan and --out are needed");
  double seconds = 1.0;
  // Left empty unless given, so that the plan's own values survive when the option is absent.
  std::optional<double> snr;
  std::optional<std::uint64_t> seed;
  // At least one slot, so that every output holds something.
  if (const auto v = parsed->value("--seconds")) {
    auto d = tools::number_in("--seconds", *v, 0.04, 3600);
    if (!d) return usage_error(err, d.error());
    seconds = *d;
  }
  if (const auto v = parsed->value("--snr")) {
    auto d = tools::number_in("--snr", *v, kMinSnrDb, kMaxSnrDb);
    if (!d) return usage_error(err, d.error());
    snr = *d;
  }
  if (const auto v = parsed->value("--seed")) {
    auto n = tools::whole_number("--seed", *v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return usage_error(err, n.error());
    seed = *n;
  }
  const std::string baseband = parsed->value("--baseband").value_or("");

  auto text = read_text_file(*plan_path);
  if (!text) return fail(err, fmt::format("{}: {}", *plan_path, text.error()));
  auto plan = parse_plan(*text);
  if (!plan) return fail(err, plan.error());
  if (snr) plan->snr_db = snr;
  // parse_plan has already checked any traffic with the plan's own seed; the channels built below
  // use this one.
  if (seed) plan->seed = *seed;

  const std::filesystem::path out(*out_path);
  // For an output named a/rec.cu8 the side file is a/rec.json and the listing a/rec.listing.json.
  // Only the last extension is replaced, so rec.v2.cu8 gives rec.v2.json.
  const std::filesystem::path side = std::filesystem::path(out).replace_extension("json");
  const auto listing_arg = parsed->value("--listing");
  const std::filesystem::path listing =
      listing_arg ? std::filesystem::path(*listing_arg) : std::filesystem::path(out).replace_extension("listing.json");

  std::vector<ChannelTx> channels;
  for (std::size_t i = 0; i < plan->channels.size(); ++i) {
    // Each channel gets its own seed: with plan seed 2 the first two channels get 2000006 and
    // 2000007. All channels are built even for --baseband, so the chosen one has the same seed
    // there as in the full mix.
    channels.push_back(build_channel(plan->channels[i], seconds, plan->seed * 1000003u + i));
  }
  const ChannelTx* one = nullptr;
  if (!baseband.empty()) {
    const auto it = std::find_if(channels.begin(), channels.end(), [&](const ChannelTx& c) { return c.plan->id == baseband; });
    if (it == channels.end()) return fail(err, fmt::format("no channel \"{}\" in the plan", baseband));
    // Points into channels, which must not grow from here on, or the pointer would dangle.
    one = &*it;
  }

  // Every output is opened before anything is rendered, so a bad path fails at once, and all of them appear
  // together at the end: a failure part-way leaves the old recording, side file and listing as they were.
  tools::OutputSet outputs;
  auto out_index = outputs.add(out);
  if (!out_index) return fail(err, out_index.error());
  std::optional<std::size_t> side_index;
  // The side file belongs to the mixed recording only, so with --baseband the listing may take
  // that name.
  if (!one) {
    if (tools::same_file(listing, side))
      return fail(err, fmt::format("--listing {} would overwrite the recording's side file", listing.string()));
    auto s = outputs.add(side);
    if (!s) return fail(err, s.error());
    side_index = *s;
  }
  auto listing_index = outputs.add(listing);
  if (!listing_index) return fail(err, listing_index.error());

  // Starts out as success. Each later step runs only while it still holds success, so the first
  // error is the one reported.
  std::expected<void, std::string> written;
  if (one) {
    const auto samples = render_baseband(*plan, *one, seconds);
    static_assert(sizeof(Sample) == 8);
    written = outputs.write(*out_index, std::span(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                  samples.size() * sizeof(Sample)));
    if (written) written = outputs.write(*listing_index, listing_json(*plan, std::span(one, 1), seconds,
                                                                      out.filename().string(), "cf32"));
  } else {
    const double scale = cu8_scale(*plan, channels);
    std::vector<std::uint8_t> bytes;
    const std::uint64_t total = render_wideband(*plan, channels, seconds, [&](std::span<const Sample> chunk) {
      // The callback cannot stop the renderer, so after a failed write the remaining chunks are
      // skipped and the first error is kept.
      if (!written) return;
      quantize_cu8(chunk, scale, bytes);
      written = outputs.write(*out_index, bytes);
    });
    if (written) written = outputs.write(*side_index, sidecar_json(*plan, total));
    if (written) written = outputs.write(*listing_index, listing_json(*plan, channels, seconds, out.filename().string(), "cu8"));
  }
  if (written) written = outputs.commit();
  if (!written) return fail(err, written.error());
  return tools::kExitOk;
}

}  // namespace orvek::txgen
