// The listing says what the recording holds: a slot that the end of the file cuts, a link block or voice frame
// running into such a slot, and a message with a word there are not listed as sent, so a comparison with what a
// receiver decodes needs no exception at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "base/build_paths.h"
#include "base/json/parse.h"
#include "txgen/render.h"

namespace orvek::txgen {
namespace {

constexpr double kSlotSeconds = 192.0 / kSymbolRate;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Listed {
  std::unique_ptr<Plan> plan;  // the channels point into it
  std::vector<ChannelTx> channels;
  json::Value listing;
};

Listed listed(const std::string& plan_text, double seconds) {
  auto plan = parse_plan(plan_text);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  Listed out;
  out.plan = std::make_unique<Plan>(std::move(*plan));
  const Plan& p = *out.plan;
  for (std::size_t i = 0; i < p.channels.size(); ++i)
    out.channels.push_back(build_channel(p.channels[i], seconds, p.seed * 1000003u + i));
  auto v = json::parse(listing_json(p, out.channels, seconds, "x.cu8", "cu8"));
  EXPECT_TRUE(v.has_value());
  out.listing = std::move(*v);
  return out;
}

const json::Value& channel_of(const json::Value& listing, const std::string& id) {
  for (const json::Value& c : listing.find("channels")->as_array())
    if (c.find("id")->as_string() == id) return c;
  ADD_FAILURE() << "no channel " << id;
  return listing;
}

// Every listed slot lies whole in the recording, and the first slot sent after them does not; units and
// messages are listed only with every slot they need.
void expect_only_whole(const Listed& l, double seconds) {
  for (std::size_t ci = 0; ci < l.channels.size(); ++ci) {
    const ChannelTx& tx = l.channels[ci];
    const json::Value& ch = channel_of(l.listing, tx.plan->id);
    const auto& slots = ch.find("slots")->as_array();
    SCOPED_TRACE(tx.plan->id);
    ASSERT_LE(slots.size(), tx.slots.size());
    std::set<std::uint64_t> at;
    for (std::size_t k = 0; k < slots.size(); ++k) {
      EXPECT_LE(slots[k].find("time_s")->to_f64() + kSlotSeconds, seconds) << k;
      at.insert(slots[k].find("position")->as_u64());
    }
    if (slots.size() < tx.slots.size()) {
      EXPECT_GT(tx.slots[slots.size()].time_s + kSlotSeconds, seconds);
    }
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (!slots[k].find("link") && !slots[k].find("voice")) continue;
      EXPECT_TRUE(at.contains(slots[k].find("position")->as_u64() + 384)) << "unit at slot " << k;
    }
    if (const json::Value* messages = ch.find("messages")) {
      for (const json::Value& m : messages->as_array()) {
        for (const json::Value& p : m.find("positions")->as_array()) {
          EXPECT_TRUE(at.contains(p.as_u64())) << "message " << m.find("index")->as_u64();
          // A word of a downlink message is paired with the slot after it.
          if (!tx.plan->uplink) {
            EXPECT_TRUE(at.contains(p.as_u64() + 384)) << "message " << m.find("index")->as_u64();
          }
        }
      }
    }
  }
}

TEST(Listing, HoldsOnlyWhatTheRecordingHolds) {
  const std::string sample = read_text(std::filesystem::path(build_paths::source_dir) / "tools/txgen/plans/sample-plan.toml");
  // 60 s of the sample plan: its slots start 96 units in, so slot 1499 runs 96 units past the end, and d1's
  // notice a002 (message 362) has its last word in slots 1498 and 1499.
  const Listed l = listed(sample, 60.0);
  expect_only_whole(l, 60.0);
  const ChannelTx& d1 = l.channels[0];
  ASSERT_EQ(d1.plan->id, "d1");
  ASSERT_EQ(d1.slots.size(), 1500u);
  EXPECT_EQ(d1.slots[1499].position, 575712u);
  ASSERT_GT(d1.messages.size(), 362u);
  EXPECT_EQ(d1.messages[362].slots.back(), 1498u);
  EXPECT_FALSE(d1.messages[362].sent);
  const auto& d1_slots = channel_of(l.listing, "d1").find("slots")->as_array();
  ASSERT_EQ(d1_slots.size(), 1499u);
  EXPECT_EQ(d1_slots.back().find("link"), nullptr);
  EXPECT_TRUE(d1.slots[1498].slot.unit.has_value());  // sent, but not whole in the file
  for (const json::Value& m : channel_of(l.listing, "d1").find("messages")->as_array())
    EXPECT_NE(m.find("index")->as_u64(), 362u);

  // Slots from position 0, timed one sample early: the last one ends a sample before the file does and is
  // listed with the link block or voice frame before it; a sample later it is cut, and so is that unit.
  const std::string grid = R"(
sample_rate = 1024000
center_hz = 160000000
[[channel]]
id = "d"
offset_hz = 100000
start_units = 0
timing_offset = -17
slots = [{ kind = "link" }, { kind = "voice" }, { kind = "idle" }]
)";
  for (const auto& [text, seconds, listed_slots] :
       {std::tuple{grid, 2.0, 50u}, std::tuple{std::string(grid).replace(grid.find("-17"), 3, "-15"), 2.0, 49u}}) {
    const Listed g = listed(text, seconds);
    expect_only_whole(g, seconds);
    EXPECT_EQ(channel_of(g.listing, "d").find("slots")->as_array().size(), listed_slots);
  }
}

}  // namespace
}  // namespace orvek::txgen
