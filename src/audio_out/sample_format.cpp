/*
 * Holds the per-format facts of the audio output layer as switches over the enum: the printed
 * name, whether the mixer can render it, and its size in the device buffer. The name lookup runs
 * through to_string, so the names are spelled in one place only.
 */
#include "audio_out/sample_format.h"

namespace orvek::audio_out {

std::string_view to_string(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8: return "i8";
    case SampleFormat::i16: return "i16";
    case SampleFormat::i24: return "i24";
    case SampleFormat::i32: return "i32";
    case SampleFormat::i64: return "i64";
    case SampleFormat::u8: return "u8";
    case SampleFormat::u16: return "u16";
    case SampleFormat::u24: return "u24";
    case SampleFormat::u32: return "u32";
    case SampleFormat::u64: return "u64";
    case SampleFormat::f32: return "f32";
    case SampleFormat::f64: return "f64";
    case SampleFormat::dsdu8: return "dsdu8";
    case SampleFormat::dsdu16: return "dsdu16";
    case SampleFormat::dsdu32: return "dsdu32";
  }
  return "?";
}

std::optional<SampleFormat> sample_format_from_name(std::string_view name) {
  // Relies on the enumerators being contiguous, with i8 first and dsdu32 last; a format added
  // outside that range would not be found. "i24" matches at the third step.
  for (auto i = static_cast<unsigned>(SampleFormat::i8); i <= static_cast<unsigned>(SampleFormat::dsdu32); ++i) {
    const auto f = static_cast<SampleFormat>(i);
    if (to_string(f) == name) return f;
  }
  return std::nullopt;
}

bool is_output_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::u24:
    case SampleFormat::dsdu8:
    case SampleFormat::dsdu16:
    case SampleFormat::dsdu32: return false;
    case SampleFormat::i8:
    case SampleFormat::i16:
    case SampleFormat::i24:
    case SampleFormat::i32:
    case SampleFormat::i64:
    case SampleFormat::u8:
    case SampleFormat::u16:
    case SampleFormat::u32:
    case SampleFormat::u64:
    case SampleFormat::f32:
    case SampleFormat::f64: return true;
  }
  // Reached only by a value outside the enum, which counts as not renderable.
  return false;
}

// A container size, not a bit depth: 480 stereo i24 frames take 480 * 2 * 4 = 3840 bytes. A value
// outside the enum gives 0.
std::size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::i8:
    case SampleFormat::u8:
    case SampleFormat::dsdu8: return 1;
    case SampleFormat::i16:
    case SampleFormat::u16:
    case SampleFormat::dsdu16: return 2;
    case SampleFormat::i24:
    case SampleFormat::u24:
    case SampleFormat::i32:
    case SampleFormat::u32:
    case SampleFormat::f32:
    case SampleFormat::dsdu32: return 4;
    case SampleFormat::i64:
    case SampleFormat::u64:
    case SampleFormat::f64: return 8;
  }
  return 0;
}

}  // namespace orvek::audio_out
