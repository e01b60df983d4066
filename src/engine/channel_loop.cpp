#include "engine/channel_loop.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "core/tavel/codes/descramble.h"

namespace orvek::engine {

namespace {

constexpr std::uint64_t kSlot = tavel::kSlotUnits;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kSameBurst = 32;           // closer than this: the same burst decoded again
constexpr std::uint64_t kUplinkTail = 1344;        // an uplink burst starting this near the end may be cut
constexpr std::uint64_t kLongestUplinkBurst = 12 * tavel::kSlotUnits;
constexpr float kUplinkMidamble = 0.75f;
constexpr std::uint32_t kThrottleFrom = 11;        // quiet passes before the throttle starts
constexpr std::uint64_t kHintReach = 60 * kUnitsPerSecond;  // the slot grid is remembered this long
constexpr std::uint64_t kCacheSlack = 3;
constexpr std::uint64_t kIngestBack = 4 * kUnitsPerSecond - 1;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

bool slot_known(const BurstView& b) {
  return b.type_known() || tavel::slot_type_from_pattern(b.hard_bits()).has_value();
}

std::uint8_t marker(const BurstView& b) { return b.link_kind; }

bool settled(const BurstView& b, bool uplink) {
  if (b.kind() == tavel::kBurstUnusable) return uplink;
  if (b.kind() == tavel::kBurstIdle && b.provisional) return false;
  return marker(b) != tavel::kBurstUnusable || !slot_known(b);
}

bool hold_candidate(const BurstView& b) {
  if (b.kind() == tavel::kBurstIdle && b.provisional) return true;
  return (b.kind() == tavel::kBurstIdle || b.kind() == tavel::kBurstUsable) && marker(b) == tavel::kBurstUnusable && slot_known(b);
}

// The link block ending in this slot, from the cached slot one slot before it.
std::optional<tavel::LinkBlock> check_cached_link(const std::vector<CachedSlot>& cache, const BurstView& b) {
  if (b.position() < kSlot) return std::nullopt;
  const std::uint64_t want = b.position() - kSlot;
  const CachedSlot* prev = nullptr;
  for (const CachedSlot& c : cache) {
    const std::uint64_t d = distance(c.position, want);
    if (d <= kCacheSlack && (!prev || d < distance(prev->position, want))) prev = &c;
  }
  if (!prev || prev->bits.size() < tavel::kSlotBits || b.hard_bits().size() < tavel::kSlotBits) return std::nullopt;
  const tavel::LinkBytes received = tavel::slot_pair_link_block(prev->bits, b.hard_bits());
  tavel::LinkBlock block = tavel::check_link_block(received, {});
  if (!block.present) return std::nullopt;
  std::uint64_t differing = 0;
  for (std::size_t i = 0; i < received.size(); ++i)
    differing += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(received[i] ^ block.bytes[i])));
  block.corrected = differing;
  return block;
}

void cache_slot(std::vector<CachedSlot>& cache, const BurstView& b) {
  std::erase_if(cache, [&](const CachedSlot& c) { return distance(c.position, b.position()) <= kCacheSlack; });
  if (cache.size() >= kSlotCacheSize) {
    // Reuse the oldest entry's storage: the cache turns over once per slot.
    CachedSlot oldest = std::move(cache.front());
    cache.erase(cache.begin());
    oldest.position = b.position();
    oldest.bits.assign(b.hard_bits().begin(), b.hard_bits().end());
    cache.push_back(std::move(oldest));
    return;
  }
  cache.push_back(CachedSlot{b.position(), std::vector<std::uint8_t>(b.hard_bits().begin(), b.hard_bits().end())});
}

// The ingest position's drift from the slot grid: ingests 1.5 slots or more apart that land within 4 units of
// half a slot off the grid move the correction towards it; going back in time forgets it.
void update_grid_correction(ChannelState& s, std::uint64_t position, std::uint64_t last) {
  if (position < last) {
    s.grid_correction = 0;
    return;
  }
  const std::uint64_t d = position - last;
  if (d < 33 || d > kU64Max - kSlot) return;
  if (d + kSlot / 2 < kSlot) return;
  const std::int64_t r = static_cast<std::int64_t>((d + kSlot / 2) % kSlot);
  const std::int64_t off = static_cast<std::int64_t>(kSlot / 2) - r;
  if (off > -4 && off < 4) s.grid_correction += off;
}

std::uint64_t corrected_position(std::uint64_t position, std::int64_t correction) {
  if (correction >= 0) return sat_add(position, static_cast<std::uint64_t>(correction));
  const std::uint64_t back = static_cast<std::uint64_t>(-(correction + 1)) + 1;
  return position > back ? position - back : 0;
}

double unix_seconds(const ZonedTime& t) {
  return static_cast<double>(t.seconds) + static_cast<double>(t.nanoseconds) * 1e-9;
}

bool uplink_channel(const ChannelState& s) { return s.channel.direction == config::Direction::Up; }

// Reported uplink slots grouped into bursts (slots one slot apart), and for each slot whether the link block
// beginning in it, with the next slot of its burst, verifies.
struct UplinkBursts {
  std::vector<std::size_t> burst;  // per slot: its burst, counted from 0
  std::vector<bool> opens_link;
  std::size_t count = 0;
};

UplinkBursts uplink_bursts(const std::vector<BurstView>& slots) {
  UplinkBursts out;
  out.burst.assign(slots.size(), 0);
  out.opens_link.assign(slots.size(), false);
  if (slots.empty()) return out;
  out.count = 1;
  for (std::size_t i = 1; i < slots.size(); ++i) {
    const BurstView& a = slots[i - 1];
    const BurstView& b = slots[i];
    const bool next = distance(sat_add(a.position(), kSlot), b.position()) <= kCacheSlack;
    if (!next) ++out.count;
    out.burst[i] = out.count - 1;
    if (next && a.hard_bits().size() >= tavel::kSlotBits && b.hard_bits().size() >= tavel::kSlotBits)
      out.opens_link[i - 1] = tavel::check_link_block(tavel::slot_pair_link_block(a.hard_bits(), b.hard_bits()), {}).present;
  }
  return out;
}

}  // namespace

namespace {

DecodedWindow viewed(std::vector<tavel::DecodedBurst> bursts, bool regridded = false) {
  DecodedWindow w;
  w.regridded = regridded;
  w.bursts.reserve(bursts.size());
  for (auto& b : bursts) w.bursts.push_back(BurstView::of(std::move(b)));
  return w;
}

}  // namespace

DecodedWindow TavelDecoder::decode_step(std::span<const tavel::Sample> window) {
  return viewed(tavel::decode_step(window));
}

DecodedWindow TavelDecoder::decode_span(std::span<const tavel::Sample> window) {
  return viewed(tavel::decode_span(window));
}

DecodedWindow TavelDecoder::decode_span_mlse(std::span<const tavel::Sample> window, const tavel::RescueOptions& options,
                                             std::uint64_t start, const tavel::SlotPhaseHint& hint) {
  tavel::MlseSpanResult r = tavel::decode_span_mlse(window, options, start, hint);
  return viewed(std::move(r.bursts), r.regridded);
}

ChannelState make_channel_state(std::string radio_id, const config::Channel& channel,
                                std::shared_ptr<const datalink::TableSet> tables, std::uint64_t decode_interval) {
  ChannelState s;
  s.radio_id = std::move(radio_id);
  s.channel = channel;
  s.output.decode_interval = std::max<std::uint64_t>(decode_interval, 1);
  if (channel.kind == config::ChannelKind::Common) {
    s.datalink.emplace(datalink::CommonState{});
  } else if (channel.kind == config::ChannelKind::Data) {
    if (channel.direction == config::Direction::Up) {
      datalink::UplinkState up;
      up.tables = std::move(tables);
      s.datalink.emplace(std::move(up));
    } else {
      datalink::DownlinkState down;
      down.tables = std::move(tables);
      s.datalink.emplace(std::move(down));
    }
  }
  if (channel.kind == config::ChannelKind::Voice ||
      (channel.kind == config::ChannelKind::Common && channel.direction == config::Direction::Down))
    s.speech.emplace();
  return s;
}

void append_channel_samples(ChannelState& state, std::span<const tavel::Sample> samples) {
  state.output.buffer.insert(state.output.buffer.end(), samples.begin(), samples.end());
  state.output.output_total += samples.size();
}

ZonedTime burst_time(const ZonedTime& now, std::uint64_t reference, std::uint64_t position) {
  if (position >= reference) return now;
  const unsigned __int128 back_ms = static_cast<unsigned __int128>(reference - position) * 1000 / kUnitsPerSecond;
  // Years 0000 to 9999: the time text has four year digits.
  constexpr __int128 kFirst = -62167219200, kLast = 253402300799;
  const __int128 ns = static_cast<__int128>(now.seconds) * 1'000'000'000 + now.nanoseconds -
                      static_cast<__int128>(back_ms) * 1'000'000;
  __int128 sec = ns / 1'000'000'000;
  __int128 frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    sec -= 1;
  }
  if (back_ms > static_cast<unsigned __int128>(kLast - kFirst) * 1000 || sec < kFirst || sec > kLast) return now;
  return ZonedTime::at(static_cast<std::int64_t>(sec), static_cast<std::uint32_t>(frac), now.zone);
}

namespace {
// The first sample of a whole unit at or after sample n.
constexpr std::size_t round_up_to_unit(std::size_t n) { return (n + 3) & ~std::size_t{3}; }
}  // namespace

ChannelOutput decode_channel_loop(ChannelState& s, const ZonedTime& now, bool force, BurstDecoder& decoder,
                                  const LoopHooks& hooks) {
  ChannelOutput out;
  s.passes += 1;
  const auto& buffer = s.output.buffer;
  if (buffer.empty()) return out;

  // 1. The window: the last 4 s.
  const std::size_t length = buffer.size();
  // The window holds whole units (4 samples) only: the channelizer hands over blocks of any length, and a window
  // starting between two units would put every position in it up to a unit early. The samples of a unit not yet
  // complete wait for the next pass.
  const std::size_t first = round_up_to_unit(length - std::min(length, dsp::kDecodeWindow));
  const std::size_t window_length = (length - first) & ~std::size_t{3};
  if (window_length == 0) return out;
  const std::span<const tavel::Sample> window(buffer.data() + first, window_length);
  const std::uint64_t base = sat_add(first / 4, s.output.buffer_offset);
  const std::uint64_t win_units = window_length / 4;
  const std::uint64_t end = sat_add(base, win_units);
  const bool uplink = uplink_channel(s);

  // 2. Decoding.
  DecodedWindow decoded;
  if (uplink) {
    s.decoded_this_block = false;
    decoded = decoder.decode_step(window);
  } else {
    if (s.carrier_measured) {
      if (std::exchange(s.carrier_present, false)) {
        s.quiet_blocks = 0;
      } else {
        if (s.quiet_blocks < std::numeric_limits<std::uint32_t>::max()) s.quiet_blocks += 1;
        if (s.quiet_blocks >= kThrottleFrom && s.quiet_blocks % 4 != 2 && !force) {
          s.seen_total = s.output.output_total;
          s.decoded_this_block = false;
          return out;
        }
      }
    }
    s.decoded_this_block = true;
    if (s.slot_count_end < base) {
      s.slot_count_end = base;
      s.slot_count_rem = 0;
    }
    if (end > s.slot_count_end) {
      const std::uint64_t t = end - s.slot_count_end + s.slot_count_rem;
      out.slots_elapsed = static_cast<std::uint32_t>(std::min<std::uint64_t>(t / kSlot, 0xFFFFFFFFu));
      s.slot_count_rem = t % kSlot;
      s.slot_count_end = end;
    }
    if (s.rescue_allowed) {
      const bool speech = s.speech.has_value();
      const tavel::RescueOptions options{speech ? tavel::SlotRescue::voice_frames : tavel::SlotRescue::link_blocks,
                                         speech, true, tavel::MlsePolicy::b_when_a_fails};
      const std::uint64_t start = s.emitted_until > base ? s.emitted_until - base : 0;
      tavel::SlotPhaseHint hint;
      hint.check_grid = true;
      if (s.last_activity && (*s.last_activity >= end || end - *s.last_activity <= kHintReach)) {
        const std::uint64_t a = *s.last_activity;
        hint.phase = a >= base ? (a - base) % kSlot : (kSlot - (base - a) % kSlot) % kSlot;
      }
      decoded = decoder.decode_span_mlse(window, options, start, hint);
      out.grid_carried = decoded.regridded;
    } else {
      decoded = decoder.decode_span(window);
    }
  }

  std::vector<BurstView> bursts = std::move(decoded.bursts);
  for (BurstView& v : bursts) {
    // Anything the decoder could not class is unmatched.
    v.burst.burst_class = std::min<std::uint8_t>(v.burst.burst_class, tavel::kBurstUnusable);
    v.link_kind = std::min<std::uint8_t>(v.link_kind, tavel::kBurstUnusable);
  }

  // 3. Uplink: well-synchronised bursts whose whole length lies inside the window. A slot near the end leaves
  // the slots before it in its burst to the later pass as well, so that a burst is reported whole (and its first
  // slot with the link block it opens); a run of slots longer than any burst is not held back.
  if (uplink) {
    std::erase_if(bursts, [](const BurstView& b) { return !(b.burst.midamble >= kUplinkMidamble); });
    if (!force) {
      const auto late = [&](std::uint64_t p) { return win_units < kUplinkTail || p > win_units - kUplinkTail; };
      std::size_t keep = bursts.size();
      while (keep > 0 && late(bursts[keep - 1].position())) --keep;
      if (keep < bursts.size()) {
        std::size_t first = keep;
        while (first > 0 && distance(sat_add(bursts[first - 1].position(), kSlot), bursts[first].position()) <= kCacheSlack)
          --first;
        if (first < keep && sat_add(bursts[first].position(), kLongestUplinkBurst) > bursts[keep].position()) keep = first;
      }
      bursts.resize(keep);
    }
  }

  // 4. Something was heard.
  if (std::any_of(bursts.begin(), bursts.end(), [](const BurstView& b) { return b.kind() != tavel::kBurstUnusable; })) {
    s.quiet_blocks = 0;
    if (!uplink && s.rescue_allowed && hooks.constellation) hooks.constellation(window, bursts);
  }

  // 5. Onto the channel's time line. A position in the last units of the 64-bit range could not be told from the
  // bursts after it, so it is not placed at all.
  std::erase_if(bursts, [&](BurstView& b) {
    if (b.burst.position > kU64Max - kSameBurst - base) return true;
    b.burst.position += base;
    return b.burst.position < s.emitted_until;
  });

  // 6. The bursts held by the last pass take the place of a noise decode of themselves.
  const std::size_t fresh = bursts.size();
  for (BurstView& h : std::exchange(s.held, {})) {
    if (h.position() < s.emitted_until) continue;
    auto same = std::find_if(bursts.begin(), bursts.begin() + static_cast<std::ptrdiff_t>(fresh),
                             [&](const BurstView& b) { return distance(b.position(), h.position()) < kSameBurst; });
    if (same == bursts.begin() + static_cast<std::ptrdiff_t>(fresh)) bursts.push_back(std::move(h));
    else if (same->kind() == tavel::kBurstUnusable) *same = std::move(h);
  }
  std::stable_sort(bursts.begin(), bursts.end(),
                   [](const BurstView& a, const BurstView& b) { return a.position() < b.position(); });

  // 7. Settled bursts, and the unsettled ones the next pass may still see better.
  std::optional<std::uint64_t> latest_settled;
  for (const BurstView& b : bursts)
    if (settled(b, uplink)) latest_settled = std::max(latest_settled.value_or(0), b.position());
  std::optional<std::uint64_t> cutoff;
  if (!force) {
    const std::uint64_t ahead = sat_add(s.new_samples(), length);
    cutoff = sat_add(round_up_to_unit(ahead > dsp::kDecodeWindow ? ahead - dsp::kDecodeWindow : 0) / 4,
                     s.output.buffer_offset);
  }
  std::vector<BurstView> reported;
  reported.reserve(bursts.size());
  for (BurstView& b : bursts) {
    const bool hold = cutoff && hold_candidate(b) && sat_add(b.position(), kSameBurst) >= *cutoff &&
                      (!latest_settled || b.position() > *latest_settled);
    (hold ? s.held : reported).push_back(std::move(b));
  }
  s.seen_total = s.output.output_total;

  // 8. Bookkeeping.
  std::uint64_t reference = 0;
  for (const BurstView& b : reported) {
    reference = std::max(reference, b.position());
    if (uplink || b.kind() != tavel::kBurstUnusable) {
      s.emitted_until = std::max(s.emitted_until, sat_add(b.position(), kSameBurst));
      if (!uplink) s.last_activity = b.position();
    }
  }
  for (const BurstView& b : s.held) reference = std::max(reference, b.position());

  // 9. Voice.
  std::vector<VoiceVerdict> verdicts;
  if (s.speech) assemble_voice(s.voice, *s.speech, reported, verdicts, out.pcm);

  // 10. Records. On the uplink the reported slots form bursts of slots one slot apart: a burst's first slot has no
  // link block ending in it, so the block it opens tells whether it was read, and a slot whose burst the data link
  // turned into records is no unknown frame.
  const UplinkBursts bursts_of = uplink ? uplink_bursts(reported) : UplinkBursts{};
  std::vector<bool> burst_has_records(bursts_of.count, false);
  std::vector<std::pair<std::size_t, std::size_t>> notes;  // (index in out.data, burst)
  for (std::size_t i = 0; i < reported.size(); ++i) {
    const BurstView& b = reported[i];
    FrameFacts facts;
    if (i < verdicts.size()) {
      facts.voice = verdicts[i].voice;
      facts.voice_errors = verdicts[i].errors;
    }
    if (uplink) facts.opened_link = bursts_of.opens_link[i];
    const std::optional<tavel::LinkBlock> link = check_cached_link(s.slot_cache, b);
    if (link) facts.link_bits = link->corrected;
    cache_slot(s.slot_cache, b);

    const ZonedTime at = burst_time(now, reference, b.position());
    const std::string ts = at.text();

    if (s.datalink) {
      const std::optional<std::uint64_t> last = s.last_ingest;
      const bool repeat = last && b.position() < sat_add(*last, kSameBurst) && sat_add(b.position(), kIngestBack) >= *last;
      if (!repeat) {
        // Uplink bursts keep no common slot grid (each is timed by its own sender), so only a downlink's
        // positions are drawn towards one.
        if (last && !uplink) update_grid_correction(s, b.position(), *last);
        s.last_ingest = b.position();
        const datalink::SlotBits slot{std::vector<std::uint8_t>(b.hard_bits().begin(), b.hard_bits().end()),
                                      corrected_position(b.position(), s.grid_correction), b.burst.midamble};
        for (const datalink::DatalinkRecord& r : datalink::datalink_ingest(*s.datalink, slot, unix_seconds(at))) {
          out.data.push_back(build_data_record(r, s.radio_id, s.channel, ts));
          if (uplink) burst_has_records[bursts_of.burst[i]] = true;
        }
      }
    }

    if (std::optional<FrameRecord> rec = build_frame_record(b, s.radio_id, s.channel, facts, ts)) {
      if (std::optional<DataRecord> note = build_unknown_frame_note(*rec, s.channel)) {
        if (uplink) notes.emplace_back(out.data.size(), bursts_of.burst[i]);
        out.data.push_back(std::move(*note));
      }
      out.frames.push_back(std::move(*rec));
    }
    if (hooks.reported)
      hooks.reported(ReportedBurst{b, link ? &*link : nullptr, i < verdicts.size() ? &verdicts[i] : nullptr, at});
  }
  for (auto n = notes.rbegin(); n != notes.rend(); ++n)
    if (burst_has_records[n->second]) out.data.erase(out.data.begin() + static_cast<std::ptrdiff_t>(n->first));
  return out;
}

}  // namespace orvek::engine
