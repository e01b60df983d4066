// iq-source --radio RADIO.json [--blocks N] [--speed S] [--write OUT.cu8|OUT.cf32]
// iq-source --rtl-gains SERIAL
// iq-source --list
// iq-source --caps DRIVER [--serial S] [--arg KEY=VALUE]...
// Opens a radio's source as the receiving engine does (a recording with its playback control, paced) and prints
// one JSON line per block, then a summary; can write what it got.

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/read_file.h"
#include "config/read.h"
#include "sdr/cu8.h"
#include "sdr/device.h"
#include "sdr/open_source.h"
#include "sdr/rtlsdr.h"
#include "tool_args.h"
#include "tool_files.h"

namespace {

using namespace orvek;
using namespace orvek::sdr;

constexpr const char* kTool = "iq-source";
constexpr const char* kUsage =
    "usage: iq-source --radio RADIO.json [--blocks N] [--speed S] [--write OUT.cu8|OUT.cf32]\n"
    "  Opens the source of one radio (a configuration record, as in config.json's \"radios\") as the receiving\n"
    "  engine does and prints a JSON line per block: samples, rate_hz, center_hz, drops, clipped, converted,\n"
    "  peak and the playback marker (null, {\"seek\": N} or \"end\"); then a summary line. A recording (device\n"
    "  type cu8) is played paced at S times its rate (S: 0 as fast as possible, 0.5, 1, 2 or 4; default 1) and\n"
    "  stops at its end. N stops after N blocks; Ctrl-C stops at once. OUT receives the samples as unsigned 8-bit\n"
    "  I/Q (.cu8) or 32-bit float I/Q (.cf32).\n"
    "usage: iq-source --rtl-gains SERIAL\n"
    "  Prints the gains in dB that the RTL-SDR dongle with this serial offers, as a JSON array.\n"
    "usage: iq-source --list\n"
    "  Prints the attached receivers of every kind the program can open, as JSON: {\"devices\": [...],\n"
    "  \"errors\": [...]}, with the serial a radio's device selector needs.\n"
    "usage: iq-source --caps DRIVER [--serial S] [--arg KEY=VALUE]...\n"
    "  Prints what the SoapySDR device of this driver, serial and arguments can do (gain elements, automatic\n"
    "  gain, sample-rate ranges, bias tee), as JSON; a device a radio streams from answers what its opening\n"
    "  read.\n";

// Set by Ctrl-C; the source sees it as the session's stop flag.
std::atomic<bool> g_stop{false};
// Only stores to an atomic, as little else is allowed in a signal handler; the read loop acts on
// the flag later.
extern "C" void on_signal(int) { g_stop.store(true); }

enum class OutFormat { cu8, cf32 };

// The recording's bytes back from the player's samples: (b - 127.5) / 127.5 inverted and rounded.
void append_cu8(std::vector<std::uint8_t>& out, const IqBlock& block) {
  // Byte 200 was played as about 0.5686, and 0.5686 x 127.5 + 127.5 is close to 200 again. lrint
  // takes the nearest whole number, where a plain cast could turn 199.99 into 199.
  auto byte = [](float x) {
    float v = x * 127.5f + 127.5f;
    // The limits come before the cast because a value outside 0 to 255 does not fit the byte.
    if (!(v >= 0.0f)) v = 0.0f;  // NaN too
    if (v > 255.0f) v = 255.0f;
    return static_cast<std::uint8_t>(std::lrint(v));
  };
  for (const Iq& s : block) {
    out.push_back(byte(s.real()));
    out.push_back(byte(s.imag()));
  }
}

// Copies the samples' memory unchanged, so the file has the byte order of the machine that wrote
// it.
void append_cf32(std::vector<std::uint8_t>& out, const IqBlock& block) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(block.data());
  out.insert(out.end(), p, p + block.size() * sizeof(Iq));
}

// What the source reports: its rates, drops and cumulative counts.
void write_figures(json::Writer& w, const IqSource& source) {
  // One snapshot serves both counts below, so they belong to the same moment. The function writes
  // bare keys and needs an object already opened by the caller.
  const SourceCounters c = source.counters();
  w.key("rate_hz");
  w.f64(source.sample_rate_hz());
  w.key("center_hz");
  w.f64(source.center_freq_hz());
  w.key("drops");
  w.u64(source.dropped_total());
  w.key("clipped");
  w.u64(c.clipped);
  w.key("converted");
  w.u64(c.converted);
}

// The sample count is this block's own, whereas the drops, clipped and converted figures run on
// from block to block.
void print_block(const IqSource& source, std::size_t n, const std::optional<SourceMarker>& marker) {
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("samples");
  w.u64(n);
  write_figures(w, source);
  w.key("peak");
  w.f32(source.counters().peak);
  w.key("marker");
  // No marker prints null and a seek prints its position; any other kind prints "end".
  if (!marker) {
    w.null();
  } else if (const auto* seek = std::get_if<SourceMarker::Seek>(&marker->kind)) {
    w.begin_object();
    w.key("seek");
    w.u64(seek->position);
    w.end_object();
  } else {
    w.string("end");
  }
  w.end_object();
  // Each line as it happens, also into a pipe: the lines are what a watcher of a paced playback reads.
  std::puts(line.c_str());
  std::fflush(stdout);
}

struct Opened {
  std::unique_ptr<IqSource> source;
  std::shared_ptr<Cu8Playback> playback;  // recordings only
};

// Reads, parses and interprets the file in turn; the path goes in front of each error, so the
// message names the file whichever step failed.
std::expected<config::RadioConfig, std::string> read_radio(const std::string& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path, text.error()));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(fmt::format("{}: {}", path, value.error().message()));
  auto radio = config::read_radio_config(*value);
  if (!radio) return std::unexpected(fmt::format("{}: {}", path, radio.error().message));
  return *radio;
}

// Builds the whole array before printing, so a failed query puts nothing on standard output.
int print_rtl_gains(const std::string& serial) {
  auto gains = list_rtl_gains(serial);
  if (!gains) return tools::failure(kTool, gains.error().message);
  std::string line;
  json::Writer w(line);
  w.begin_array();
  for (float g : *gains) w.f32(g);
  w.end_array();
  std::puts(line.c_str());
  return tools::kExitOk;
}

// Returns success whatever the enumeration found; a caller has to look at the JSON, not the exit
// code.
int print_listing() {
  std::puts(device_listing_json(enumerate_devices()).c_str());
  return tools::kExitOk;
}

int print_caps(const tools::Args& args) {
  // Dereferenced without a check: run() calls this function only when --caps was given.
  const std::string driver = *args.value("--caps");
  const std::string serial = args.value("--serial").value_or("");
  SoapyArgs extra;
  for (const std::string& kv : args.values("--arg")) {
    // The first equals sign splits, so a value may contain more of them: "a=b=c" gives key "a" and
    // value "b=c". An empty value is accepted, an empty key is not.
    const auto eq = kv.find('=');
    if (eq == std::string::npos || eq == 0)
      return tools::usage_error(kTool, kUsage, fmt::format("--arg takes KEY=VALUE, not {}", kv));
    // For a repeated key the last value wins.
    extra.insert_or_assign(kv.substr(0, eq), kv.substr(eq + 1));
  }
  auto caps = device_capabilities(driver, serial, extra);
  if (!caps) return tools::failure(kTool, caps.error().display());
  std::puts(soapy_caps_json(*caps).c_str());
  return tools::kExitOk;
}

// Settles which of the four uses is meant, then handles the radio case itself. The modes that
// exclude other options are tested first, and the option checks that need no radio record come
// before any file is read or device opened.
int run(const tools::Args& args) {
  using namespace orvek::tools;
  const bool device_options = args.has("--serial") || args.has("--arg");
  if (args.has("--list")) {
    if (args.has("--radio") || args.has("--blocks") || args.has("--speed") || args.has("--write") ||
        args.has("--rtl-gains") || args.has("--caps") || device_options)
      return usage_error(kTool, kUsage, "--list takes no other option");
    return print_listing();
  }
  if (args.has("--caps")) {
    if (args.has("--radio") || args.has("--blocks") || args.has("--speed") || args.has("--write") ||
        args.has("--rtl-gains"))
      return usage_error(kTool, kUsage, "--caps takes only --serial and --arg");
    return print_caps(args);
  }
  // --caps has returned by now, so either option is misplaced here.
  if (device_options) return usage_error(kTool, kUsage, "--serial and --arg go with --caps");
  if (auto serial = args.value("--rtl-gains")) {
    if (args.has("--radio") || args.has("--blocks") || args.has("--speed") || args.has("--write"))
      return usage_error(kTool, kUsage, "--rtl-gains takes no other option");
    return print_rtl_gains(std::string(*serial));
  }
  if (!args.has("--radio")) return usage_error(kTool, kUsage, "--radio is required");
  // Empty means no limit.
  std::optional<std::uint64_t> max_blocks;
  if (auto v = args.value("--blocks")) {
    auto n = whole_number("--blocks", *v, std::uint64_t{1} << 40);
    if (!n) return usage_error(kTool, kUsage, n.error());
    max_blocks = *n;
  }
  float speed = 1.0f;
  if (auto v = args.value("--speed")) {
    // The range check alone would let 3 through; accepted_speed narrows the number to the steps
    // the player knows.
    auto s = number_in("--speed", *v, 0, 4);
    if (!s || !accepted_speed(static_cast<float>(*s)))
      return usage_error(kTool, kUsage, fmt::format("--speed must be 0, 0.5, 1, 2 or 4, not {}", *v));
    speed = static_cast<float>(*s);
  }
  // Doubles as the sign that output is wanted: empty means that nothing is written.
  std::optional<OutFormat> format;
  std::filesystem::path out_path;
  if (auto v = args.value("--write")) {
    out_path = *v;
    // The comparison is exact, so an ending in capitals such as .CU8 is refused.
    if (out_path.extension() == ".cu8") format = OutFormat::cu8;
    else if (out_path.extension() == ".cf32") format = OutFormat::cf32;
    else return usage_error(kTool, kUsage, "--write needs a file ending in .cu8 or .cf32");
  }

  auto radio = read_radio(*args.value("--radio"));
  if (!radio) return failure(kTool, radio.error());
  // The kind of radio is known only from its record, so the checks on --speed and on the output
  // path that depend on it have to wait until here.
  const bool recording = std::holds_alternative<config::DeviceSelector::Cu8>(radio->device.kind);
  if (args.has("--speed") && !recording) return usage_error(kTool, kUsage, "--speed needs a cu8 radio");
  // Has to come before the output is registered below, since writing to the file being played
  // would destroy the input.
  if (recording && format &&
      same_file(std::get<config::DeviceSelector::Cu8>(radio->device.kind).path, out_path))
    return usage_error(kTool, kUsage, "--write names the recording itself");

  // Registered before the source is opened, so a refused output path ends the run without touching
  // a device.
  OutputSet outputs;
  std::size_t out_index = 0;
  if (format) {
    auto added = outputs.add(out_path);
    if (!added) return failure(kTool, added.error());
    out_index = *added;
  }

  Opened opened;
  if (recording) {
    auto r = open_cu8_radio(*radio);
    if (!r) return failure(kTool, r.error().display());
    // Set before the first read, so the first block is already paced at the chosen speed.
    r->playback->with([&](PlaybackState& p) { p.speed = speed; });
    opened = {std::move(r->source), std::move(r->playback)};
  } else {
    auto r = open_source(*radio);
    if (!r) return failure(kTool, r.error().display());
    opened.source = std::move(*r);
  }
  // A reference into opened, which must therefore outlive the loop and the summary.
  IqSource& source = *opened.source;
  // Installed only once the source is open; until then Ctrl-C keeps its earlier effect and can end
  // a slow opening.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // The flag lives for the whole program: the pointer owns nothing.
  source.set_stop_flag(StopFlag(std::shared_ptr<void>(), &g_stop));

  // Both buffers are reused from block to block, which saves an allocation in each pass.
  IqBlock block;
  std::vector<std::uint8_t> bytes;
  std::uint64_t blocks = 0, samples = 0;
  // The reason that holds when the block limit ends the loop, as that exit sets none itself.
  std::string ended_by = "blocks";
  for (;;) {
    // Tested before reading, so with a limit of 3 no fourth block is taken from the source.
    if (max_blocks && blocks >= *max_blocks) break;
    auto n = source.read_chunk(block);
    if (!n) {
      // An interrupted read counts as a normal stop only when the signal handler set the flag;
      // otherwise it is a failure like the rest.
      if (n.error().kind == IoErrorKind::interrupted && g_stop.load()) {
        ended_by = "stopped";
        break;
      }
      return failure(kTool, n.error().display());
    }
    // Taken right after the read, so the line printed for a block carries the marker that came
    // with it.
    const auto marker = source.take_marker();
    print_block(source, *n, marker);
    // An empty read may still bring a marker; it gets its line but does not count towards
    // --blocks.
    if (*n > 0) {
      ++blocks;
      samples += *n;
      if (format) {
        bytes.clear();
        if (*format == OutFormat::cu8) append_cu8(bytes, block);
        else append_cf32(bytes, block);
        if (auto w = outputs.write(out_index, bytes); !w) return failure(kTool, w.error());
      }
    }
    // Tested after the write above, so samples that arrive together with the end marker still
    // reach the file.
    if (marker && std::holds_alternative<SourceMarker::End>(marker->kind)) {
      ended_by = "end";  // the player now waits for a command that this tool never gives
      break;
    }
    // An empty read without a marker also means the end. One with a seek marker does not, and
    // reading goes on.
    if (*n == 0 && !marker) {
      ended_by = "end";
      break;
    }
  }
  // The end of the data, the block limit and Ctrl-C all lead here, so a stopped run still commits
  // what it got. The failure returns above skip the commit.
  if (format) {
    if (auto c = outputs.commit(); !c) return failure(kTool, c.error());
  }
  // Printed only after a successful commit, so with --write a summary line also tells that the
  // output was completed.
  std::string line;
  json::Writer w(line);
  w.begin_object();
  w.key("summary");
  w.begin_object();
  w.key("blocks");
  w.u64(blocks);
  w.key("samples");
  w.u64(samples);
  write_figures(w, source);
  w.key("ended_by");
  w.string(ended_by);
  w.end_object();
  w.end_object();
  std::puts(line.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // --list stands alone without a value, and --arg may be given several times, which print_caps
  // relies on when it collects the pairs.
  static constexpr tools::OptionSpec kOptions[] = {{"--radio"}, {"--blocks"}, {"--speed"}, {"--write"},
                                                     {"--rtl-gains"}, {"--list", false}, {"--caps"},
                                                     {"--serial"}, {"--arg", true, true}};
  return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 0, 0, run);
}
