/*
 * Charges bytes and running pieces under one mutex, but runs the starts only after unlocking it.
 * Admit charges a piece or queues it; Release and Cancel share TakeStartable, which charges queued
 * pieces before their starts run, so concurrent calls see that room as taken.
 */
#include "internal/api/budget.h"

#include <utility>
#include <vector>

namespace stage_wall::api {

ByteBudget::Ticket ByteBudget::Admit(std::size_t cost, std::function<void()> start) {
  Ticket ticket;
  {
    std::lock_guard lock(mu_);
    ticket = next_++;
    if (!waiting_.empty() || !Fits(cost)) {
      waiting_.push_back({ticket, cost, std::move(start)});
      return ticket;
    }
    in_use_ += cost;
    ++running_;
  }
  // Called unlocked, since a start may itself call Release, which locks mu_.
  start();
  return ticket;
}

void ByteBudget::Release(std::size_t cost) {
  std::vector<std::function<void()>> starts;
  {
    std::lock_guard lock(mu_);
    // Must be the admitted cost: a larger one could wrap this unsigned count.
    in_use_ -= cost;
    --running_;
    TakeStartable(starts);
  }
  for (auto& start : starts) start();
}

bool ByteBudget::Cancel(Ticket ticket) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::vector<std::function<void()>> starts;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.begin();
    while (it != waiting_.end() && it->ticket != ticket) ++it;
    if (it == waiting_.end()) return false;
    dropped = std::move(it->start);
    waiting_.erase(it);
    // The one that left may have held back smaller pieces behind it.
    TakeStartable(starts);
  }
  for (auto& start : starts) start();
  return true;
}

void ByteBudget::TakeStartable(std::vector<std::function<void()>>& starts) {
  // Stops at the first misfit, keeping arrival order. With budget 100, 60 in use and 30 then 10
  // waiting, both start: 90, then 100.
  while (!waiting_.empty() && Fits(waiting_.front().cost)) {
    in_use_ += waiting_.front().cost;
    ++running_;
    starts.push_back(std::move(waiting_.front().start));
    waiting_.pop_front();
  }
}

std::size_t ByteBudget::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace stage_wall::api
