#include "cli.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "render.h"

namespace orvek::txgen {
namespace {

constexpr const char* kUsage =
    "usage: txgen --plan PLAN.toml --out FILE [--seconds S] [--snr DB] [--seed N] [--baseband CHANNEL]\n"
    "             [--listing FILE]\n"
    "  writes FILE as unsigned 8-bit I/Q at the plan's rate with its side file (FILE's stem + .json), or with\n"
    "  --baseband the channel's 38400 S/s baseband as interleaved 32-bit float I/Q; the listing of what was\n"
    "  sent goes to FILE's stem + .listing.json unless --listing names another file.\n";

std::optional<double> to_double(const std::string& s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

bool write_file(const std::filesystem::path& path, std::string_view data, std::FILE* err) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  f.close();
  if (!f) {
    fmt::print(err, "txgen: cannot write {}\n", path.string());
    return false;
  }
  return true;
}

}  // namespace

int run_txgen(std::span<const std::string> args, std::FILE* err) {
  std::string plan_path, out_path, baseband, listing_path;
  double seconds = 1.0;
  std::optional<double> snr;
  std::optional<std::uint64_t> seed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      fmt::print(err, "{}", kUsage);
      return 0;
    }
    if (i + 1 >= args.size()) {
      fmt::print(err, "txgen: {} needs a value\n{}", a, kUsage);
      return 2;
    }
    const std::string& v = args[++i];
    if (a == "--plan") {
      plan_path = v;
    } else if (a == "--out") {
      out_path = v;
    } else if (a == "--baseband") {
      baseband = v;
    } else if (a == "--listing") {
      listing_path = v;
    } else if (a == "--seconds" || a == "--snr" || a == "--seed") {
      const auto d = to_double(v);
      if (!d || (a == "--seconds" && (*d <= 0 || *d > 3600)) || (a == "--seed" && (*d < 0 || *d != std::floor(*d)))) {
        fmt::print(err, "txgen: bad value for {}: {}\n", a, v);
        return 2;
      }
      if (a == "--seconds") seconds = *d;
      if (a == "--snr") snr = *d;
      if (a == "--seed") seed = static_cast<std::uint64_t>(*d);
    } else {
      fmt::print(err, "txgen: unknown option {}\n{}", a, kUsage);
      return 2;
    }
  }
  if (plan_path.empty() || out_path.empty()) {
    fmt::print(err, "{}", kUsage);
    return 2;
  }

  std::ifstream pf(plan_path, std::ios::binary);
  if (!pf) {
    fmt::print(err, "txgen: cannot read {}\n", plan_path);
    return 1;
  }
  std::stringstream text;
  text << pf.rdbuf();
  auto plan = parse_plan(text.str());
  if (!plan) {
    fmt::print(err, "txgen: {}\n", plan.error());
    return 1;
  }
  if (snr) plan->snr_db = snr;
  if (seed) plan->seed = *seed;

  std::vector<ChannelTx> channels;
  for (std::size_t i = 0; i < plan->channels.size(); ++i) {
    channels.push_back(build_channel(plan->channels[i], seconds, plan->seed * 1000003u + i));
  }

  const std::filesystem::path out(out_path);
  std::filesystem::path listing = listing_path.empty() ? std::filesystem::path(out).replace_extension("listing.json")
                                                       : std::filesystem::path(listing_path);
  if (!baseband.empty()) {
    const auto it = std::find_if(channels.begin(), channels.end(), [&](const ChannelTx& c) { return c.plan->id == baseband; });
    if (it == channels.end()) {
      fmt::print(err, "txgen: no channel \"{}\" in the plan\n", baseband);
      return 1;
    }
    const auto samples = render_baseband(*plan, *it, seconds);
    static_assert(sizeof(Sample) == 8);
    if (!write_file(out, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(Sample)), err)) return 1;
    if (!write_file(listing, listing_json(*plan, std::span(&*it, 1), seconds, out.filename().string(), "cf32"), err)) return 1;
    return 0;
  }

  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  if (!f) {
    fmt::print(err, "txgen: cannot write {}\n", out.string());
    return 1;
  }
  const double scale = cu8_scale(*plan, channels);
  std::vector<std::uint8_t> bytes;
  const std::uint64_t total = render_wideband(*plan, channels, seconds, [&](std::span<const Sample> chunk) {
    quantize_cu8(chunk, scale, bytes);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  });
  f.close();
  if (!f) {
    fmt::print(err, "txgen: cannot write {}\n", out.string());
    return 1;
  }
  if (!write_file(std::filesystem::path(out).replace_extension("json"), sidecar_json(*plan, total), err)) return 1;
  if (!write_file(listing, listing_json(*plan, channels, seconds, out.filename().string(), "cu8"), err)) return 1;
  return 0;
}

}  // namespace orvek::txgen
