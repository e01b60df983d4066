// The reader under a seeded random endpoint and a consumer of random pace that retunes now and then: the
// ordering guarantees of the block channel and the 30-block limit hold, and the stream ends cleanly.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "../stream_kit.h"
#include "base/log.h"

namespace {

using namespace orvek;
using namespace orvek::rtlsdr;
using namespace orvek::rtlsdr::testing;

// Initialising this constant switches the console log off before the tests run; the comma
// expression leaves it true.
const bool quiet = (orvek::log::set_console(orvek::log::Console::None), true);

// Blocks carry their delivery number in the first four bytes.
std::vector<std::uint8_t> numbered(std::uint32_t n, std::size_t size) {
  // The filler is the low byte of n, then the loop writes the number little endian: n = 1500
  // (0x05dc) gives dc 05 00 00 and dc from there on.
  std::vector<std::uint8_t> b(size, static_cast<std::uint8_t>(n));
  for (int i = 0; i < 4 && i < static_cast<int>(size); ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return b;
}
// Needs at least four bytes, which the device thread guarantees by sending 4 to 4003.
std::uint32_t number_of(const std::vector<std::uint8_t>& b) {
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{b[i]} << (8 * i);
  return n;
}

class RandomStream : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomStream, KeepsOrderAndTheLimit) {
  (void)quiet;
  Streaming s;
  const std::uint32_t seed = GetParam();
  constexpr std::uint32_t kOutcomes = 1500;

  std::thread device([&] {
    std::mt19937 rng(seed);
    for (std::uint32_t n = 1; n <= kOutcomes; ++n) {
      // About one outcome in ten is a zero delivery. It still uses up its n, so the numbers that
      // arrive have gaps and the consumer can only ask that they rise.
      const unsigned pick = rng() % 10;
      if (pick == 0) s.ep().deliver_zero();
      else s.ep().deliver(numbered(n, 4 + rng() % 4000));
      for (unsigned k = rng() % 50; k > 0; --k) std::this_thread::yield();
    }
    s.ep().disconnect();
  });

  // A seed of its own keeps the consumer from drawing the same sequence as the device thread.
  std::mt19937 rng(seed ^ 0x9e3779b9u);
  std::uint64_t generation = 0, received = 0, retuned = 0, applied = 0;
  std::uint32_t last_number = 0;
  bool ended = false;
  while (!ended) {
    ASSERT_LE(s.reader->in_flight(), kUnconsumedBlockLimit);
    // An empty result means nothing is waiting yet; the end of the stream comes as a message
    // holding an error.
    auto m = s.reader->try_recv();
    if (!m) {
      ASSERT_FALSE(s.reader->finished() && s.reader->in_flight() > 0) << "a finished reader left nothing untaken";
      std::this_thread::yield();
      continue;
    }
    if (!*m) {
      EXPECT_EQ(m->error(), RtlSdrError::transfer({usb::TransferErrorKind::disconnected}));
      ended = true;
      break;
    }
    if (const auto* b = as_block(*m)) {
      ASSERT_EQ(b->generation, generation) << "blocks carry the current generation";
      ASSERT_GT(number_of(b->bytes), last_number) << "in completion order";
      last_number = number_of(b->bytes);
      ++received;
    } else {
      const auto* r = as_retuned(*m);
      ASSERT_EQ(r->generation, generation + 1) << "one Retuned per applied command, in order";
      generation = r->generation;
      ++retuned;
    }
    // Commands go out from the consuming thread itself, after about one message in 97. The
    // matching Retuned is taken later by this same loop, hence the separate counts.
    if (rng() % 97 == 0 && !s.reader->stopped()) {
      auto reply = s.command(SetCenterFreq{static_cast<std::uint32_t>(100'000'000 + rng() % 1'000'000)});
      // The unplugged reader may end first and release the reply unanswered.
      if (reply && *reply) {
        ASSERT_EQ(**reply, ++applied) << "the reply names the new generation";
      }
    }
    for (unsigned k = rng() % 200; k > 0; --k) std::this_thread::yield();
  }
  device.join();
  ASSERT_TRUE(eventually([&] { return s.reader->finished(); }));
  EXPECT_TRUE(s.reader->stopped());
  EXPECT_FALSE(s.reader->try_recv()) << "nothing after the error";
  EXPECT_EQ(retuned, applied) << "every applied command's Retuned came before the error";
  // A bound and not an equality, because zero deliveries carry no numbered block.
  EXPECT_LE(received + s.reader->dropped(), kOutcomes);
  EXPECT_GT(received, 0u);
  EXPECT_TRUE(powered_down_last(s.d.chip->log()));
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomStream, ::testing::Values(1u, 2u, 3u));

}  // namespace
