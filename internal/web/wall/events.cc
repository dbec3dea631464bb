/*
 * Passes published messages to subscribers that each wait in a coroutine. Publish gives the
 * message to every live subscriber; Deliver stores it in the slot of its kind, replacing one not
 * yet taken, and wakes Next, which empties the slots. Subscribers remove themselves from the hub
 * when destroyed, so the hub must outlive them.
 */
#include "internal/web/wall/events.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/web/wall/gzip.h"

namespace stage_wall::web::wall {

namespace net = boost::asio;

std::shared_ptr<const EventText> NewEventText(std::string text) {
  auto event = std::make_shared<EventText>();
  // Compressed before the move below empties `text`.
  event->deflated = Deflate(text, false).deflated;
  event->text = std::move(text);
  return event;
}

Subscriber::Subscriber(net::any_io_executor executor, EventHub& hub, std::uint64_t id)
    : executor_(std::move(executor)), timer_(executor_), hub_(hub), id_(id) {}

Subscriber::~Subscriber() { hub_.Leave(id_); }

net::awaitable<std::optional<std::vector<Message>>> Subscriber::Next(
    std::chrono::steady_clock::duration idle) {
  auto take = [this] {
    std::vector<Message> out;
    std::lock_guard lock(mu_);
    for (Message& m : pending_) {
      if (m) out.push_back(std::move(m));
      m.reset();
    }
    return out;
  };
  if (closed_) co_return std::nullopt;
  // Deliver wakes the timer through this executor, so a message that arrives between this check
  // and the wait cancels the wait rather than being missed.
  if (std::vector<Message> ready = take(); !ready.empty()) co_return ready;
  timer_.expires_after(idle);
  boost::system::error_code ec;
  // A cancelled wait is the normal wake-up, so its error goes into `ec` instead of being thrown.
  // If the idle time runs out, the result is an empty list; nullopt means closed.
  co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
  if (closed_) co_return std::nullopt;
  co_return take();
}

void Subscriber::Close() {
  closed_ = true;
  timer_.cancel();
}

void Subscriber::Deliver(EventKind kind, Message message) {
  {
    std::lock_guard lock(mu_);
    pending_[static_cast<size_t>(kind)] = std::move(message);
  }
  net::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

std::shared_ptr<Subscriber> EventHub::Subscribe(net::any_io_executor executor) {
  std::lock_guard lock(mu_);
  if (subscribers_.size() >= max_) return nullptr;
  const std::uint64_t id = next_id_++;
  auto sub = std::make_shared<Subscriber>(std::move(executor), *this, id);
  subscribers_.emplace(id, sub);
  return sub;
}

void EventHub::Publish(EventKind kind, Message message) {
  // Strong references are held past the lock: dropping the last one runs ~Subscriber, whose Leave
  // takes mu_ again and would deadlock inside it.
  std::vector<std::shared_ptr<Subscriber>> live;
  {
    std::lock_guard lock(mu_);
    live.reserve(subscribers_.size());
    for (auto& [id, weak] : subscribers_) {
      if (std::shared_ptr<Subscriber> sub = weak.lock()) live.push_back(std::move(sub));
    }
  }
  for (auto& sub : live) sub->Deliver(kind, message);
}

std::size_t EventHub::size() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

void EventHub::Leave(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

}  // namespace stage_wall::web::wall
