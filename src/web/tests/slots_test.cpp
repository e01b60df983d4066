#include "web/http/slots.h"

#include <gtest/gtest.h>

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

TEST(ConnectionSlots, AtTheCapTheAddressWithMostPendingYieldsAndAdmittedNeverDo) {
  Slots s;
  auto a1 = s.open("10.0.0.1", "a1");
  auto b1 = s.open("10.0.0.2", "b1");
  auto b2 = s.open("10.0.0.2", "b2");
  auto c1 = s.open("10.0.0.3", "c1");
  ASSERT_TRUE(a1 && b1 && b2 && c1);
  s.slots.admit(*a1);
  // Full: the oldest of the address with most pending (b), not the oldest of all (a1, admitted).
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

}  // namespace
}  // namespace orvek::web
