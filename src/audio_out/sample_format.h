#pragma once
// Sample formats of the audio output layer, with the names that messages print.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvek::audio_out {

enum class SampleFormat : std::uint8_t {
  i8,
  i16,
  i24,  // signed 24-bit in a 32-bit container
  i32,
  i64,
  u8,
  u16,
  u24,
  u32,
  u64,
  f32,
  f64,
  dsdu8,
  dsdu16,
  dsdu32,
};

// "i8", "i16", ..., "dsdu32".
std::string_view to_string(SampleFormat f);
// The format of a name as to_string prints it; nothing for any other text.
std::optional<SampleFormat> sample_format_from_name(std::string_view name);

// True for the eleven formats the mixer renders into (everything except u24 and the DSD formats).
bool is_output_format(SampleFormat f);

// Bytes of one sample in the device buffer (the 24-bit formats sit in 32-bit containers).
std::size_t sample_bytes(SampleFormat f);

}  // namespace orvek::audio_out
