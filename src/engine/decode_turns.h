#pragma once
// The decoding passes of one block taking turns for the cores. Every channel has its own worker thread, and on
// the block where the channels decode there are more passes than cores: run all at once, the costliest (an
// uplink's takes about three times another's) shares its core with a cheap one, ends long after the other cores
// ran out of work, and the block waits for it. So the passes start in turn, the costliest first, at most `slots`
// at once: the costly one keeps a core while the rest follow one another on the others. Only when each pass
// runs changes, never what it computes.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

namespace orvek::engine {

class DecodeTurns {
 public:
  // A new round of `tickets` passes, at most `slots` (at least 1) at once. Every ticket of the last round must
  // have finished or been given up.
  void arm(std::size_t tickets, std::size_t slots);
  // Waits until every ticket before this one has started or been given up, and a slot is free.
  void start(std::size_t ticket);
  // A started pass is done: its slot is free.
  void finish();
  // This ticket's pass will not run: the tickets after it need not wait for it.
  void give_up(std::size_t ticket);

 private:
  void advance();  // moves next_ past the tickets that started or were given up

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> taken_;  // started or given up
  std::size_t next_ = 0;     // the first ticket neither started nor given up
  std::size_t running_ = 0;
  std::size_t slots_ = 1;
};

// One worker's ticket in a round: start and finish around its pass; a ticket whose pass never started (the work
// ended without it, or by an exception) is given up when the turn goes. Without turns it never waits.
class DecodeTurn {
 public:
  DecodeTurn(DecodeTurns* turns, std::size_t ticket) : turns_(turns), ticket_(ticket) {}
  ~DecodeTurn();
  DecodeTurn(const DecodeTurn&) = delete;
  DecodeTurn& operator=(const DecodeTurn&) = delete;

  void start();
  void finish();

 private:
  DecodeTurns* turns_;
  std::size_t ticket_;
  bool started_ = false;
  bool finished_ = false;
};

// The order of a round: the channels whose pass is `due`, by the CPU time of each one's last pass (`costs`),
// costliest first, ties in channel order.
std::vector<std::size_t> turn_order(std::span<const double> costs, const std::vector<bool>& due);

}  // namespace orvek::engine
