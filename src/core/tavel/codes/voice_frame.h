#pragma once
// Voice frames: 336 bits straddling two slots (the earlier slot's data bits 254..335, then the later slot's
// 0..253). 80 bits are sent as they are; 94 information bits (4 check bits, 78 payload bits, 4 check bits,
// 8 zero tail bits) go through a K=9 rate-1/2 convolutional code punctured to 176 bits. The later slot may also
// carry a short link field (RS(14,8) over GF(256) with a CRC-16) in its data bits 142..253.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/tavel/codes/descramble.h"
#include "core/tavel/codes/link_fec.h"

namespace orvek::tavel {

// A voice frame straddles two slots as a link block does.
inline constexpr std::size_t voice_slot_bits = kSlotBits;
inline constexpr std::size_t voice_frame_bits = kLinkBits;
inline constexpr std::size_t voice_earlier_bits = kLinkHeadBits;  // frame bits 0..81 come from the earlier slot
inline constexpr std::size_t voice_steps = 94;
inline constexpr std::size_t voice_payload_bits = 78;
inline constexpr std::size_t voice_uncoded_bits = 80;
inline constexpr std::size_t voice_sent_bits = 176;
inline constexpr std::size_t short_link_bits = 112;
inline constexpr std::size_t short_link_first_bit = 142;  // in the later slot's data bits

// Encoder taps, bit k = input of k steps ago.
inline constexpr unsigned voice_poly_first = 0x11D;
inline constexpr unsigned voice_poly_second = 0x1AF;

struct PunctureRow {
  bool first_sent = false;
  std::uint16_t first = 0;  // frame position
  bool second_sent = false;
  std::uint16_t second = 0;
};

// One row per trellis step, built from the placement rule.
const std::array<PunctureRow, voice_steps>& voice_puncture_table();

struct VoiceFrame {
  std::array<std::uint8_t, voice_uncoded_bits> uncoded_bits{};  // frame bits 0..39, then 128..167
  std::uint64_t errors = 0;                                     // received sent bits unlike the re-encoding
  std::array<std::uint8_t, voice_payload_bits> coded_bits{};    // decided information bits 4..81
  std::optional<std::uint8_t> link_corrections;                 // short link decoded and checked
  bool header_ok = false;
  bool all_zero = false;
};

using VoiceInfoBits = std::array<std::uint8_t, voice_steps>;

// Check value c of the 78 payload bits: the reflected CRC-8 (0xD9) register after the bits, XOR 0x17.
// Decided bits 0..3 carry bits 7..4 of c, bits 82..85 bits 3..0.
std::uint8_t voice_check(std::span<const std::uint8_t, voice_payload_bits> payload);

// The 94 information bits of a payload: check bits, payload, check bits, zero tail.
VoiceInfoBits voice_information_bits(std::span<const std::uint8_t, voice_payload_bits> payload);

// Convolutional encoding from state 0: output bit 2t is the first and 2t + 1 the second bit of step t.
std::array<std::uint8_t, 2 * voice_steps> voice_encode(std::span<const std::uint8_t, voice_steps> info);

// The whole 336-bit frame of a payload and its 80 uncoded bits; positions 256..335 stay 0.
std::array<std::uint8_t, voice_frame_bits> encode_voice_frame(
    std::span<const std::uint8_t, voice_uncoded_bits> uncoded, std::span<const std::uint8_t, voice_payload_bits> payload);

// Writes frame bits 0..255 into the slots: 0..81 to the earlier slot's bits 254..335, 82..255 to the later
// slot's bits 0..173. The later slot's bits 174..335 (slot type, short link) are left as they are.
void place_voice_frame(std::span<const std::uint8_t, voice_frame_bits> frame, std::span<std::uint8_t, voice_slot_bits> earlier,
                       std::span<std::uint8_t, voice_slot_bits> later);

// Hard-decision Viterbi decoding of the 176 sent bits of a frame (positions from the puncture table; lowest
// bit of each byte used). Traceback starts from state 0.
VoiceInfoBits viterbi_decode_voice(std::span<const std::uint8_t, voice_frame_bits> frame);

// earlier, later: descrambled data bits of two consecutive slots, lowest bit of each byte used.
VoiceFrame decode_voice_frame(std::span<const std::uint8_t, voice_slot_bits> earlier,
                              std::span<const std::uint8_t, voice_slot_bits> later, bool check_link);

struct ShortLink {
  std::array<std::uint8_t, short_link_bits> bits{};  // the corrected code word, least significant bit first
  std::uint64_t corrected = 0;                       // bytes the Reed-Solomon decoder changed
};

// field: the 112 bits of a slot's data bits 142..253 (descrambled).
std::optional<ShortLink> decode_short_link(std::span<const std::uint8_t, short_link_bits> field);

struct RepairedShortLink {
  std::vector<std::uint8_t> bits;
  std::uint64_t corrected = 0;
};

// bits: raw (scrambled) slot bits, at least 336. Returns a copy with bits 142..253 corrected and scrambled again.
std::optional<RepairedShortLink> repair_short_link(std::span<const std::uint8_t> bits);

struct VoicePartner {
  std::uint64_t earlier_index = 0;
  std::uint64_t later_index = 0;
};

// The earlier item that best completes a voice frame with the later one: a good check, not all zero, at most
// 6 errors, fewest errors first (ties keep the earlier item).
std::optional<VoicePartner> find_voice_partner(std::span<const DescrambledCandidate> earlier,
                                               const DescrambledCandidate& later, bool check_link);

}  // namespace orvek::tavel
