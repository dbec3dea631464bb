// A budget in bytes shared by pieces of work that each say what they cost: what fits starts at
// once, the rest waits its turn in arrival order, and a piece may always start when nothing else
// holds any of the budget, whatever its cost. Nothing waiting ever fails.
//
//   ByteBudget budget(32 << 20);
//   ByteBudget::Ticket t = budget.Admit(size, [&] { Serve(); budget.Release(size); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace stage_wall::api {

class ByteBudget {
 public:
  using Ticket = std::uint64_t;

  explicit ByteBudget(std::size_t bytes) : budget_(bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Runs `start` now, on this thread, if `cost` fits and nobody waits; otherwise `start` runs
  // later on the thread of the Release that makes room. The ticket names it for Cancel.
  Ticket Admit(std::size_t cost, std::function<void()> start);
  // Gives back what an admitted piece took, and starts the waiting ones that now fit.
  void Release(std::size_t cost);
  // Takes a piece that still waits out of the line: true if it did (it will never start), false
  // if it has started already.
  bool Cancel(Ticket ticket);

  // Bytes held by admitted pieces, and how many pieces wait.
  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    Ticket ticket;
    std::size_t cost;
    std::function<void()> start;
  };
  // Whether a piece of `cost` may start now. Holds mu_.
  bool Fits(std::size_t cost) const {
    return running_ == 0 || (in_use_ <= budget_ && cost <= budget_ - in_use_);
  }
  // Admits the waiting pieces at the front that fit, moving their starts to `starts`. Holds mu_.
  void TakeStartable(std::vector<std::function<void()>>& starts);

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::size_t in_use_ = 0;   // may exceed budget_ by one piece that runs alone
  std::size_t running_ = 0;  // admitted pieces not yet released
  Ticket next_ = 1;
  std::deque<Waiter> waiting_;
};

}  // namespace stage_wall::api
