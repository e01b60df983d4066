#pragma once
// One 4 s block of a generated downlink channel, as the engine hands blocks to the decoder, with the slots that
// lie wholly inside it.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "txgen/render.h"

namespace orvek::tavel::testing {

struct GeneratedBlock {
  txgen::Plan plan;  // the channel transmitter points into it: the block is never moved
  txgen::ChannelTx tx;
  std::vector<txgen::Sample> samples;
  std::map<std::uint64_t, const txgen::PlacedSlot*> sent;  // by nominal position
  std::size_t data_slots = 0;
};

inline txgen::SlotItem slot_item(txgen::SlotItem::Kind kind, int reference = 1) {
  txgen::SlotItem it;
  it.kind = kind;
  it.reference = reference;
  return it;
}

inline std::unique_ptr<GeneratedBlock> generate_downlink_block(std::optional<double> snr_db,
                                                               const txgen::Impairments& impairments,
                                                               std::vector<txgen::SlotItem> items,
                                                               std::uint64_t seed) {
  auto g = std::make_unique<GeneratedBlock>();
  g->plan.seed = seed;
  g->plan.snr_db = snr_db;
  txgen::ChannelPlan ch;
  ch.id = "d";
  ch.start_units = 200;
  ch.impairments = impairments;
  ch.slots = std::move(items);
  g->plan.channels.push_back(std::move(ch));
  constexpr double kSeconds = 4.0;
  g->tx = txgen::build_channel(g->plan.channels[0], kSeconds, seed);
  g->samples = txgen::render_baseband(g->plan, g->tx, kSeconds);
  g->samples.resize(std::min<std::size_t>(g->samples.size(), 153600));
  for (const auto& s : g->tx.slots)
    if (4 * s.position + 16 + 1536 + 64 < g->samples.size()) g->sent[s.position] = &s;
  for (const auto& [pos, s] : g->sent) g->data_slots += s->slot.kind == txgen::SlotKind::data;
  return g;
}

}  // namespace orvek::tavel::testing
