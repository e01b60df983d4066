#pragma once
// The receiving engine's side of a channel: the output buffer the channelizer fills, and the decode loop it
// hands over to every few blocks. The engine owns both; this header only fixes what the channelizer touches.

#include <complex>
#include <concepts>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace orvek::dsp {

// Output samples per second of every channel.
inline constexpr double kChannelRate = 38400.0;
// The decode loop reads at most the last 4 s of output.
inline constexpr std::size_t kDecodeWindow = 153600;
// After a decode the buffer is cut back to about one decode window once it holds more than two.
inline constexpr std::size_t kOutputKeepLimit = 2 * kDecodeWindow;

struct ChannelOutput {
  std::vector<std::complex<float>> buffer;  // channel samples at 38400 S/s
  std::uint64_t buffer_offset = 0;          // position of buffer[0] in units of 4 output samples
  std::uint64_t block_count = 0;            // blocks since the last decode
  std::uint64_t decode_interval = 1;        // decode on every decode_interval-th block
  std::uint64_t output_total = 0;           // samples appended since the channel was built
};

// Blocks between decodes for a receiver rate: max(1, round(2 * rate / 262144)).
std::uint64_t decode_interval_for_rate(double rate);

// The engine's decode_channel_loop, bound to its channel state and decode context: called with the final flag,
// it returns the engine's channel result; a value-initialised result is the empty one (nothing decoded).
template <typename F>
concept DecodeLoop = std::invocable<F&, bool> && std::default_initializable<std::invoke_result_t<F&, bool>>;

template <typename F>
using DecodeResult = std::invoke_result_t<F&, bool>;

// After a decode: when more than kOutputKeepLimit samples are buffered, drop the oldest so that one decode window
// (plus up to 7 samples, to keep the cut on a multiple of 8) remains, and move the offset by a quarter of them.
void trim_channel_output(ChannelOutput& out);

}  // namespace orvek::dsp
