// tavel-decode FILE --direction down|up [--kind data|common|voice]
// Decodes one channel's complex samples at 38400 S/s (interleaved 32-bit float I/Q) through the receiver's
// per-channel decode loop, handed over in 2 s pieces as a receiver does, and prints every burst the loop reports
// as a JSON line, with the link block each slot completes and, on channels with speech, its voice frame.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/write.h"
#include "core/dsp/handover.h"
#include "core/tavel/codes/descramble.h"
#include "core/tavel/datalink/codes/bits.h"
#include "core/tavel/datalink/codes/word.h"
#include "engine/channel_loop.h"
#include "tool_args.h"
#include "tool_files.h"

namespace {

using orvek::engine::ReportedBurst;
using orvek::tavel::Sample;

// 2 s: the decode period of a receiver at any of the usual rates.
constexpr std::size_t kPassSamples = 76800;

// The keys up to link_verified are in every line. link_payload follows only when the slot
// completed a link block, since r.link is null otherwise, and the voice keys only when speech is
// set. The caller works out speech once per run, so all lines of a run agree on whether they have
// a "voice" key.
void print_burst(const ReportedBurst& r, bool speech) {
  const orvek::tavel::DecodedBurst& b = r.burst.burst;
  std::string line;
  orvek::json::Writer w(line);
  w.begin_object();
  w.key("position");
  w.u64(b.position);
  w.key("class");
  w.u64(b.burst_class);
  w.key("slot_type");
  // A type read from the burst's own bits takes precedence over the one stored in slot_type; null
  // means that neither exists.
  if (const auto t = orvek::tavel::slot_type_from_pattern(b.bits)) w.u64(*t);
  else if (b.slot_type) w.u64(*b.slot_type);
  else w.null();
  w.key("midamble");
  w.f32(b.midamble);
  w.key("code_ok");
  w.boolean(b.code_ok);
  w.key("corrected");
  w.u64(b.corrected);
  w.key("bits");
  w.string(orvek::datalink::bits_to_hex(b.bits));
  w.key("link_verified");
  w.boolean(r.link != nullptr);
  if (r.link) {
    w.key("link_payload");
    w.string(orvek::datalink::bytes_to_hex(
        std::span<const std::uint8_t>(r.link->bytes.data(), orvek::tavel::kLinkDataBytes)));
  }
  if (speech) {
    // A missing voice result is folded into VoiceClass::None, so both print as null below.
    const orvek::engine::VoiceClass voice = r.voice ? r.voice->voice : orvek::engine::VoiceClass::None;
    w.key("voice");
    if (voice == orvek::engine::VoiceClass::Voice) w.string("voice");
    else if (voice == orvek::engine::VoiceClass::Silence) w.string("silence");
    else w.null();
    // The class can come without a frame, so the error count and the frame are printed together or
    // not at all.
    if (r.voice && r.voice->frame) {
      w.key("voice_errors");
      w.u64(r.voice->errors);
      w.key("voice_frame");
      w.string(orvek::datalink::bits_to_hex(*r.voice->frame));
    }
  }
  w.end_object();
  std::puts(line.c_str());
}

constexpr const char* kUsage =
    "usage: tavel-decode FILE --direction down|up [--kind data|common|voice]\n"
    "  Decodes one channel's baseband (interleaved 32-bit float I/Q at 38400 S/s; FILE may be - for standard\n"
    "  input) as the receiver does, in overlapping 4 s windows every 2 s, and prints every burst once as a JSON\n"
    "  line. --kind (default data) says what the channel carries: voice channels and downlink common channels\n"
    "  also print the voice frame each slot completes.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace orvek::tools;
  static constexpr OptionSpec kOptions[] = {{"--direction"}, {"--kind"}};
  return run_tool("tavel-decode", kUsage, argc, argv, kOptions, 1, 1, [](const Args& args) {
    const std::string direction = args.value("--direction").value_or("down");
    if (direction != "down" && direction != "up")
      return usage_error("tavel-decode", kUsage, "--direction must be down or up");
    const std::string kind = args.value("--kind").value_or("data");
    if (kind != "data" && kind != "common" && kind != "voice")
      return usage_error("tavel-decode", kUsage, "--kind must be data, common or voice");
    auto in = InputFile::open(args.positional()[0]);
    if (!in) return failure("tavel-decode", in.error());

    orvek::config::Channel channel;
    channel.id = "ch";
    channel.name = in->name();
    // Both words were checked above, so the fallbacks in these two choices can only mean "down"
    // and "data"; a misspelled option never gets here.
    channel.direction = direction == "up" ? orvek::config::Direction::Up : orvek::config::Direction::Down;
    channel.kind = kind == "voice"    ? orvek::config::ChannelKind::Voice
                   : kind == "common" ? orvek::config::ChannelKind::Common
                                      : orvek::config::ChannelKind::Data;
    orvek::engine::ChannelState state = orvek::engine::make_channel_state("tavel-decode", channel, nullptr, 1);
    const bool speech = state.speech.has_value();
    orvek::engine::TavelDecoder decoder;
    orvek::engine::LoopHooks hooks;
    // Printing happens while decode_channel_loop runs, and the hook holds speech by reference, so
    // speech has to stay in scope until the final pass.
    hooks.reported = [&](const ReportedBurst& r) { print_burst(r, speech); };
    // Bursts are timed from the Unix epoch, as datalink-decode times them without --start.
    const auto at = [&] {
      // Four samples make one unit of 1/9600 s. After one full piece output_total is 76800, which
      // gives 19200 units, so 2 s and 0 ns; 100 samples give 25 units, or 2604166 ns. Taking the
      // remainder before multiplying by 10^9 keeps the product below 9600 * 10^9, well within 64
      // bits.
      const std::uint64_t units = state.output.output_total / 4;
      return orvek::ZonedTime::at(static_cast<std::int64_t>(units / 9600),
                                  static_cast<std::uint32_t>(units % 9600 * 1'000'000'000 / 9600),
                                  orvek::TimeZone::utc());
    };

    // Memory stays bounded whatever the file's length: the loop keeps about two windows.
    std::vector<Sample> samples(kPassSamples);
    // A byte view of the sample buffer, so that the file is read straight into it without a second
    // copy.
    const std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(samples.data()), kPassSamples * sizeof(Sample));
    std::size_t tail_bytes = 0;
    for (;;) {
      auto got = in->read(raw);
      if (!got) return failure("tavel-decode", got.error());
      const std::size_t n = *got / sizeof(Sample);
      // With 8-byte samples a read of 20 bytes gives n = 2 and leaves 4 bytes here. It is set
      // before the loop can break, so the message after the final pass also covers a last read too
      // short for a single sample.
      tail_bytes = *got % sizeof(Sample);
      if (n == 0) break;
      orvek::engine::append_channel_samples(state, std::span<const Sample>(samples.data(), n));
      // A short piece is taken as the end of the input. Its samples are already appended, and the
      // final pass after the loop decodes them.
      if (n < kPassSamples) break;
      orvek::engine::decode_channel_loop(state, at(), false, decoder, hooks);
      orvek::dsp::trim_channel_output(state.output);
    }
    if (state.output.output_total == 0)
      return failure("tavel-decode", fmt::format("{} holds no sample (8 bytes each: 32-bit float I and Q)", in->name()));
    // The end of the stream: everything left is reported.
    orvek::engine::decode_channel_loop(state, at(), true, decoder, hooks);
    if (tail_bytes != 0)
      fmt::print(stderr, "tavel-decode: the last {} bytes of {} are not a whole sample and were ignored\n", tail_bytes,
                 in->name());
    // print_burst does not check its writes. A failed one leaves the stream's error flag set or
    // makes the flush fail, and either turns the exit code into a failure.
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : failure("tavel-decode", "cannot write the output");
  });
}
