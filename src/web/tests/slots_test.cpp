#include "web/http/slots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvek::web {
namespace {

ConnectionSlots::Clock::time_point at_ms(int ms) {
  return ConnectionSlots::Clock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms);
}

// Each connection records its eviction; ids are handed out oldest first. Connections opened without a time come
// 100 ms apart, so that none was heard lately when the next one comes.
struct Slots {
  ConnectionSlots slots;
  std::vector<std::string> evicted;
  ConnectionSlots::Taken last;
  int clock_ms = 0;
  std::optional<std::uint64_t> open(const std::string& address, const std::string& name, std::size_t max = 4,
                                    std::size_t per_address = 3,
                                    std::optional<ConnectionSlots::Clock::time_point> at = std::nullopt) {
    last = slots.take(address, [this, name] { evicted.push_back(name); }, max, per_address,
                      at.value_or(at_ms(clock_ms += 100)));
    return last.slot;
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
  EXPECT_FALSE(s.last.again_at) << "refused, not told to ask again";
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

// What a pending connection is doing decides who yields: first one waiting for its password check from an
// address with failed checks, then among those reading a header the one that has sent nothing for longest, one
// waiting for its check from another address only when none reads; an admitted one never.
TEST(ConnectionSlots, WhoYieldsDependsOnWhatTheConnectionIsDoing) {
  Slots s;
  // Four slots: a (opened at 0 ms, silent since), b (opened at 100, heard at 400), c (opened at 200, its header
  // whole, waiting for its check), d (opened at 300, waiting for its check from an address with failures).
  auto a = s.open("10.0.0.1", "a", 4, 3, at_ms(0));
  auto b = s.open("10.0.0.2", "b", 4, 3, at_ms(100));
  auto c = s.open("10.0.0.3", "c", 4, 3, at_ms(200));
  auto d = s.open("10.0.0.4", "d", 4, 3, at_ms(300));
  ASSERT_TRUE(a && b && c && d);
  s.slots.heard(*b, at_ms(400));
  s.slots.waiting(*c, false, true, at_ms(200));
  s.slots.waiting(*d, true, true, at_ms(300));
  int at = 500;
  const auto open_new = [&](const std::string& name) {
    const auto id = s.open("10.0.1." + name, name, 4, 3, at_ms(at));
    at += 100;
    return id;
  };
  ASSERT_TRUE(open_new("n1"));
  EXPECT_EQ(s.evicted, std::vector<std::string>{"d"}) << "the waiter from an address with failures first";
  ASSERT_TRUE(open_new("n2"));
  EXPECT_EQ(s.evicted.back(), "a") << "then the silent reader";
  ASSERT_TRUE(open_new("n3"));
  EXPECT_EQ(s.evicted.back(), "b") << "then the reader heard longest ago, before the new ones";
  const auto n4 = open_new("n4");  // evicts n1
  ASSERT_TRUE(n4);
  EXPECT_EQ(s.evicted.back(), "n1");
  ASSERT_TRUE(open_new("n5"));
  EXPECT_EQ(s.evicted.back(), "n2") << "the newer readers, idlest first";
  // Only c is left besides readers and admitted ones: it goes once no reader is left.
  auto n6 = open_new("n6");  // evicts n3
  ASSERT_TRUE(n6);
  s.slots.admit(*n6);
  s.slots.heard(*n4, at_ms(at - 50));  // heard once, after n5 and n6 came
  auto n7 = open_new("n7");  // evicts n5 (n4 was heard later)
  ASSERT_TRUE(n7);
  s.slots.admit(*n7);
  EXPECT_EQ(s.evicted, (std::vector<std::string>{"d", "a", "b", "n1", "n2", "n3", "n5"}));
  auto n8 = open_new("n8");  // evicts n4, the last reader
  ASSERT_TRUE(n8);
  s.slots.waiting(*n8, false, true, at_ms(at));
  ASSERT_TRUE(open_new("n9"));
  EXPECT_EQ(s.evicted.back(), "c") << "the oldest waiter once no reader is left: the closest to the end of its wait";
  EXPECT_EQ(s.slots.pending("10.0.1.n8"), 1u) << "n8 still waits";
}

// A reader heard lately yields to no other address: at the cap a new connection is told when to ask again, the
// time the first such reader will have been quiet long enough, rather than push out a waiter or that reader.
TEST(ConnectionSlots, AReaderHeardLatelyYieldsToNoOtherAddress) {
  static_assert(ConnectionSlots::kLately == std::chrono::milliseconds(20));
  struct Pending {
    const char* name;
    const char* address;
    std::vector<int> heard;  // besides its opening at 0 ms
    const char* state;       // "reads", "waits", "trickled" (its header was) or "suspect"
  };
  struct Case {
    const char* name;
    std::vector<Pending> pending;  // three, filling the cap
    std::size_t per_address;
    const char* evicted;  // by a new connection from 10.0.9.9 at 100 ms; none: asked to come again
    int again_at_ms;
  };
  const Case cases[] = {
      {"a reader quiet long enough goes, not those heard lately",
       {{"old", "10.0.0.1", {50}, "reads"}, {"late", "10.0.0.2", {95}, "reads"}, {"w", "10.0.0.3", {}, "waits"}},
       3, "old", 0},
      {"every reader heard lately: again when the first of them has been quiet long enough",
       {{"r1", "10.0.0.1", {90}, "reads"}, {"r2", "10.0.0.2", {85}, "reads"}, {"w", "10.0.0.3", {}, "waits"}},
       3, nullptr, 105},
      {"a reader heard lately outlasts one that sent more but went quiet",
       {{"late", "10.0.0.1", {95}, "reads"}, {"sent", "10.0.0.2", {60, 70}, "reads"}, {"w", "10.0.0.3", {}, "waits"}},
       3, "sent", 0},
      {"a sender heard lately too",
       {{"sends", "10.0.0.1", {90, 99}, "reads"}, {"r", "10.0.0.2", {95}, "reads"}, {"w", "10.0.0.3", {}, "waits"}},
       3, nullptr, 115},
      {"a waiter from an address with failures goes at once",
       {{"r1", "10.0.0.1", {99}, "reads"}, {"r2", "10.0.0.2", {99}, "reads"}, {"s", "10.0.0.3", {}, "suspect"}},
       3, "s", 0},
      {"no reader: the oldest waiter goes at once",
       {{"w1", "10.0.0.1", {}, "waits"}, {"w2", "10.0.0.2", {}, "waits"}, {"w3", "10.0.0.3", {}, "waits"}},
       3, "w1", 0},
      {"no reader: a waiter whose header was trickled goes before those whose header came promptly",
       {{"w1", "10.0.0.1", {}, "waits"}, {"t", "10.0.0.2", {}, "trickled"}, {"w3", "10.0.0.3", {}, "waits"}},
       3, "t", 0},
      {"a trickled waiter is kept as a prompt one while a reader was heard lately",
       {{"r", "10.0.0.1", {95}, "reads"}, {"t", "10.0.0.2", {}, "trickled"}, {"w", "10.0.0.3", {}, "waits"}},
       3, nullptr, 115},
      {"an address at its share gives up its own, heard lately or not",
       {{"own", "10.0.9.9", {99}, "reads"}, {"r", "10.0.0.2", {10}, "reads"}, {"w", "10.0.0.3", {}, "waits"}},
       1, "own", 0},
  };
  for (const auto& c : cases) {
    Slots s;
    for (const auto& p : c.pending) {
      const auto id = s.open(p.address, p.name, 3, c.per_address, at_ms(0));
      ASSERT_TRUE(id) << c.name;
      for (const int ms : p.heard) s.slots.heard(*id, at_ms(ms));
      const std::string_view state = p.state;
      if (state != "reads") s.slots.waiting(*id, state == "suspect", state != "trickled", at_ms(0));
    }
    const auto got = s.open("10.0.9.9", "new", 3, c.per_address, at_ms(100));
    if (c.evicted != nullptr) {
      EXPECT_TRUE(got) << c.name;
      EXPECT_EQ(s.evicted, std::vector<std::string>{c.evicted}) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
      EXPECT_TRUE(s.evicted.empty()) << c.name;
      EXPECT_EQ(s.last.again_at, std::optional(at_ms(c.again_at_ms))) << c.name;
      EXPECT_EQ(s.slots.open(), 3u) << c.name;
    }
  }
}

// A reader that has sent more since its first bytes outlasts one that sent a piece and went quiet, even one heard
// later: a header arriving in pieces is on its way, where a half-open connection sends its piece at once.
TEST(ConnectionSlots, AReaderThatSentMoreSinceOutlastsOneThatWentQuiet) {
  Slots s;
  auto spread = s.open("10.0.0.1", "spread", 3, 3, at_ms(0));
  auto quiet = s.open("10.0.0.2", "quiet", 3, 3, at_ms(100));
  auto newer = s.open("10.0.0.3", "newer", 3, 3, at_ms(200));
  ASSERT_TRUE(spread && quiet && newer);
  s.slots.heard(*spread, at_ms(10));
  s.slots.heard(*quiet, at_ms(110));
  s.slots.heard(*newer, at_ms(210));
  s.slots.heard(*spread, at_ms(50));  // its second piece, before the others came
  ASSERT_TRUE(s.open("10.0.0.4", "n1", 3, 3, at_ms(300)));
  ASSERT_TRUE(s.open("10.0.0.5", "n2", 3, 3, at_ms(310)));
  EXPECT_EQ(s.evicted, (std::vector<std::string>{"quiet", "newer"}));
  // Read a next header (its request refused): its first bytes again.
  s.slots.reading(*spread, at_ms(400));
  ASSERT_TRUE(s.open("10.0.0.6", "n3", 3, 3, at_ms(410)));
  EXPECT_EQ(s.evicted.back(), "n1");
  ASSERT_TRUE(s.open("10.0.0.7", "n4", 3, 3, at_ms(420)));
  EXPECT_EQ(s.evicted.back(), "n2");
  ASSERT_TRUE(s.open("10.0.0.8", "n5", 3, 3, at_ms(430)));
  EXPECT_EQ(s.evicted.back(), "spread");
}

// Within an address at its share, the same order: its idlest reader goes before its waiter.
TEST(ConnectionSlots, AnAddressAtItsShareGivesUpItsIdlestReaderFirst) {
  Slots s;
  auto w = s.open("10.0.0.1", "waits", 8, 3, at_ms(0));
  auto r1 = s.open("10.0.0.1", "r1", 8, 3, at_ms(1));
  auto r2 = s.open("10.0.0.1", "r2", 8, 3, at_ms(2));
  ASSERT_TRUE(w && r1 && r2);
  s.slots.waiting(*w, false, true, at_ms(3));
  s.slots.heard(*r1, at_ms(4));
  s.slots.heard(*r1, at_ms(5));  // more since its first bytes
  ASSERT_TRUE(s.open("10.0.0.1", "r3", 8, 3, at_ms(6)));
  EXPECT_EQ(s.evicted, std::vector<std::string>{"r2"});
  s.slots.reading(*w, at_ms(7));  // refused and reading again: now the newest reader
  // r1 has sent more since its first bytes: the readers that have not go before it, the older of them first.
  ASSERT_TRUE(s.open("10.0.0.1", "r4", 8, 3, at_ms(8)));
  EXPECT_EQ(s.evicted, (std::vector<std::string>{"r2", "r3"}));
}

// A trickle from more addresses than there are slots, each connection sending a byte every 50 ms and opened
// again when cut, waiting to be accepted while no slot can be had, beside clients whose header arrives at once:
// the client's header is whole before anyone else has been quiet longer, and a client waiting for its check
// outlasts every reader.
TEST(ConnectionSlots, ATrickleFromManyAddressesNeverPushesOutAClientOnItsWay) {
  constexpr std::size_t kMax = 512, kPerAddress = 256, kAddresses = 600;
  Slots s;
  std::vector<std::pair<std::uint64_t, int>> trickle;  // slot, the millisecond of its last byte
  int now = 0;
  std::size_t next = 0;
  std::size_t backlog = kAddresses;  // connections waiting to be accepted: at first every one
  std::size_t cut = 0;
  const auto accept = [&] {
    backlog += s.evicted.size() - cut;  // the cut ones come back
    cut = s.evicted.size();
    for (; backlog > 0; --backlog) {
      const auto id = s.open("127.1.0." + std::to_string(next++ % kAddresses), "trickle", kMax, kPerAddress,
                             at_ms(now));
      if (!id) break;  // every reader heard lately: the rest wait
      trickle.emplace_back(*id, now);
    }
  };
  const auto tick = [&] {
    now += 5;
    for (auto& [id, last] : trickle)
      if (now - last >= 50) {
        s.slots.heard(id, at_ms(now));
        last = now;
      }
    accept();
  };
  accept();
  while (now < 200) tick();  // all opened at once: a while before they no longer were heard at the same time
  for (int round = 0; round < 20; ++round) {
    const auto client = s.open("127.0.0.2", "client", kMax, kPerAddress, at_ms(now));
    ASSERT_TRUE(client) << round;
    s.slots.waiting(*client, false, true, at_ms(now));  // its header came whole: it waits for its check
    for (int k = 0; k < 10; ++k) tick();
    EXPECT_EQ(std::count(s.evicted.begin(), s.evicted.end(), "client"), 0) << round;
    s.slots.admit(*client);
    s.slots.give_back(*client);
  }
  EXPECT_GT(s.evicted.size(), 4 * kAddresses) << "the trickle turned over";
}

TEST(ConnectionSlots, AReaderWhoseBytesWaitUnreadIsPassedOverAndCountsAsHeard) {
  ConnectionSlots slots;
  std::vector<std::string> evicted;
  std::vector<std::string> looked;
  // "late" sent its next piece, which the server has not read yet; the others sent all they will.
  auto open = [&](const std::string& name, int ms, bool unread) {
    return slots
        .take("10.0.0." + std::to_string(ms / 100), [&evicted, name] { evicted.push_back(name); }, 3, 3, at_ms(ms),
              [&looked, name, unread] {
                looked.push_back(name);
                return unread;
              })
        .slot;
  };
  auto late = open("late", 0, true);
  auto quiet1 = open("quiet1", 100, false);
  auto quiet2 = open("quiet2", 200, false);
  ASSERT_TRUE(late && quiet1 && quiet2);
  slots.heard(*late, at_ms(0));
  slots.heard(*quiet1, at_ms(100));
  slots.heard(*quiet2, at_ms(200));
  // The quietest is "late", but its bytes wait: the next quietest goes, and "late" counts as heard at 1000 ms.
  ASSERT_TRUE(open("new1", 1000, false));
  EXPECT_EQ(evicted, std::vector<std::string>{"quiet1"});
  ASSERT_TRUE(open("new2", 1100, false));
  EXPECT_EQ(evicted, (std::vector<std::string>{"quiet1", "quiet2"}));
  // Only new ones are left beside it: "late" is first in line again, but while its bytes wait it is passed over
  // each time, and a new one goes.
  looked.clear();
  ASSERT_TRUE(open("new3", 1200, false));
  EXPECT_EQ(evicted.back(), "new1");
  EXPECT_EQ(looked.front(), "late");
}

TEST(ConnectionSlots, AnAcceptPassesOverABoundedNumberOfConnectionsWithBytesWaiting) {
  ConnectionSlots slots;
  std::vector<int> evicted;
  int looks = 0;
  const int max = ConnectionSlots::kMaxPassedOver + 4;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < max; ++i) {
    auto id = slots.take("10.0.1." + std::to_string(i), [&evicted, i] { evicted.push_back(i); }, max, 1, at_ms(i),
                         [&looks] {
                           ++looks;
                           return true;
                         }).slot;
    ASSERT_TRUE(id);
    slots.heard(*id, at_ms(i));
  }
  // Every one has bytes waiting: after the bound, the next in line goes all the same.
  ASSERT_TRUE(slots.take("10.0.2.1", [] {}, max, 1, at_ms(100)).slot);
  EXPECT_EQ(looks, ConnectionSlots::kMaxPassedOver);
  EXPECT_EQ(evicted, std::vector<int>{ConnectionSlots::kMaxPassedOver});
}

// One client's address: IPv4 as it is, an IPv6 host by its /64, an IPv4 address mapped into IPv6 as IPv4.
TEST(ClientKey, AnIpv6HostIsItsSlash64AndAMappedIpv4AddressIsIpv4) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(client_key(address), key) << address;
  // 300 connections of one /64 count against one address's share: the first ones give way to the newest.
  ConnectionSlots slots;
  int evicted = 0;
  for (int k = 1; k <= 300; ++k) {
    const auto taken = slots.take(client_key("2001:db8:0:1::" + std::to_string(k)), [&] { ++evicted; }, 4096, 256,
                                  at_ms(k * 100));
    ASSERT_TRUE(taken.slot) << k;
  }
  EXPECT_EQ(evicted, 300 - 256);
  EXPECT_EQ(slots.pending("2001:db8:0:1::/64"), 256u);
}

}  // namespace
}  // namespace orvek::web
