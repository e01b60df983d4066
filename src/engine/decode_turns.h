#pragma once
// The decoding passes of one block taking turns for the cores. Every channel has its own worker thread, and on
// the block where the channels decode there are more passes than cores: run all at once, the costliest (an
// uplink's takes about three times another's) shares its core with a cheap one, ends long after the other cores
// ran out of work, and the block waits for it. So the passes start in turn, the costliest first, at most `slots`
// at once: the costly one keeps a core while the rest follow one another on the others. Only when each pass
// runs changes, never what it computes.
//
// A slot can also stand for one processor, the pass held on it while it runs. Left to the scheduler, the pass
// woken when another ends often lands on the costly pass's core and shares it in 4 ms slices while the core
// just freed stays idle (measured: up to 18 ms of a 78 ms round on two cores).

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/platform/thread_cpu.h"

namespace orvek::engine {

class DecodeTurns {
 public:
  // A new round of `tickets` passes, at most `slots` (at least 1) at once; with `cpus` (one per slot) each
  // slot's passes run on its processor. Every ticket of the last round must have finished or been given up.
  void arm(std::size_t tickets, std::size_t slots, std::span<const int> cpus = {});
  // Waits until every ticket before this one has started or been given up, and a slot is free; that slot.
  std::size_t start(std::size_t ticket);
  // A started pass is done: its slot is free.
  void finish(std::size_t slot);
  // The processor of a slot, when the round has them.
  std::optional<int> cpu_of(std::size_t slot) const;
  // This ticket's pass will not run: the tickets after it need not wait for it.
  void give_up(std::size_t ticket);

 private:
  void advance();  // moves next_ past the tickets that started or were given up

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<bool> taken_;  // started or given up
  std::size_t next_ = 0;     // the first ticket neither started nor given up
  std::vector<bool> busy_;   // per slot
  std::size_t running_ = 0;
  std::vector<int> cpus_;    // per slot, or none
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
  std::size_t slot_ = 0;
  std::optional<platform::HoldOnCpu> hold_;
  bool started_ = false;
  bool finished_ = false;
};

// The order of a round: the channels whose pass is `due`, by the CPU time of each one's last pass (`costs`),
// costliest first, ties in channel order.
std::vector<std::size_t> turn_order(std::span<const double> costs, const std::vector<bool>& due);

}  // namespace orvek::engine
