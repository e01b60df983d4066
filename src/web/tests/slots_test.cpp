#include "web/http/slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvek::web {
namespace {

// Each connection records its eviction; ids are handed out oldest first.
struct Slots {
  ConnectionSlots slots;
  std::vector<std::string> evicted;
  std::optional<std::uint64_t> open(const std::string& address, const std::string& name, std::size_t max = 4,
                                    std::size_t per_address = 3) {
    return slots.take(address, [this, name] { evicted.push_back(name); }, max, per_address);
  }
};

TEST(ConnectionSlots, AnAddressAtItsLimitGivesUpItsOwnOldestPendingConnection) {
  Slots s;
  ASSERT_TRUE(s.open("10.0.0.1", "a1"));
  ASSERT_TRUE(s.open("10.0.0.1", "a2"));
  ASSERT_TRUE(s.open("10.0.0.2", "b1"));
  ASSERT_TRUE(s.open("10.0.0.1", "a3"));
  EXPECT_TRUE(s.evicted.empty());
  // The fourth of the address: its oldest goes, the other address's connection stays.
  ASSERT_TRUE(s.open("10.0.0.1", "a4"));
  EXPECT_EQ(s.evicted, std::vector<std::string>{"a1"});
  EXPECT_EQ(s.slots.pending("10.0.0.1"), 3u);
  EXPECT_EQ(s.slots.open(), 4u);
}

TEST(ConnectionSlots, AtTheCapTheOldestPendingYieldsAndAdmittedNeverDo) {
  Slots s;
  auto a1 = s.open("10.0.0.1", "a1");
  auto b1 = s.open("10.0.0.2", "b1");
  auto b2 = s.open("10.0.0.2", "b2");
  auto c1 = s.open("10.0.0.3", "c1");
  ASSERT_TRUE(a1 && b1 && b2 && c1);
  s.slots.admit(*a1);
  // Full: the oldest pending (b1), not the oldest of all (a1, admitted).
  ASSERT_TRUE(s.open("10.0.0.4", "d1"));
  EXPECT_EQ(s.evicted, std::vector<std::string>{"b1"});
  // An evicted slot is already given back; its connection's own give-back changes nothing.
  s.slots.give_back(*b1);
  EXPECT_EQ(s.slots.open(), 4u);
  s.slots.admit(*b2);
  s.slots.admit(*c1);
  auto d = s.open("10.0.0.5", "e1");
  EXPECT_TRUE(d) << "d1 was still pending";
  EXPECT_EQ(s.evicted, (std::vector<std::string>{"b1", "d1"}));
  s.slots.admit(*d);
  // Every slot admitted: the cap refuses.
  EXPECT_FALSE(s.open("10.0.0.6", "f1"));
  s.slots.give_back(*a1);
  EXPECT_TRUE(s.open("10.0.0.6", "f1"));
  EXPECT_EQ(s.evicted.size(), 2u);
}

// At the cap the oldest pending connection yields, whichever address holds most: an address is no sign of a
// flood when each of hundreds holds one.
TEST(ConnectionSlots, AtTheCapTheOldestPendingYieldsWhateverTheAddressesHold) {
  struct Case {
    const char* name;
    std::vector<std::string> addresses;  // one connection each, in order of arrival; the last one fills the cap
    std::string evicted;                 // by the fifth connection
  };
  const Case cases[] = {
      {"one address each", {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, "c0"},
      {"the oldest alone on its address", {"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.2"}, "c0"},
      {"the newest alone on its address", {"10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.1"}, "c0"},
  };
  for (const auto& c : cases) {
    Slots s;
    for (std::size_t i = 0; i < c.addresses.size(); ++i) ASSERT_TRUE(s.open(c.addresses[i], "c" + std::to_string(i)));
    ASSERT_TRUE(s.open("10.0.0.9", "new"));
    EXPECT_EQ(s.evicted, std::vector<std::string>{c.evicted}) << c.name;
    EXPECT_EQ(s.slots.open(), 4u) << c.name;
  }
}

// A flood from more addresses than there are slots, each closed connection opened again from the next address,
// beside a client whose request arrives while fewer connections than the slots have come after it: the client
// is never the one that yields, and once admitted it keeps its slot however long the flood goes on.
TEST(ConnectionSlots, AFloodFromManyAddressesNeverPushesOutAPromptClient) {
  constexpr std::size_t kMax = 512, kPerAddress = 256, kAddresses = 600;
  Slots s;
  std::size_t next = 0;
  const auto flood = [&] {
    ASSERT_TRUE(s.open("127.0." + std::to_string(next / 250) + "." + std::to_string(next % 250 + 1),
                       "flood", kMax, kPerAddress));
    next = (next + 1) % kAddresses;
  };
  for (std::size_t i = 0; i < kMax; ++i) flood();
  ASSERT_TRUE(s.evicted.empty());
  for (int round = 0; round < 3; ++round) {
    const auto client = s.open("127.0.0.1", "client", kMax, kPerAddress);
    ASSERT_TRUE(client);
    for (std::size_t i = 0; i + 1 < kMax; ++i) flood();  // every slot but the client's changes hands meanwhile
    s.slots.admit(*client);
    for (std::size_t i = 0; i < 3 * kMax; ++i) flood();
    EXPECT_EQ(std::count(s.evicted.begin(), s.evicted.end(), "client"), 0) << round;
    s.slots.give_back(*client);
    EXPECT_EQ(s.slots.open(), kMax - 1) << round;
  }
}

}  // namespace
}  // namespace orvek::web
