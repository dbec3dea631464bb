// Subscribers of the wall's Server-Sent Events. The hub holds at most a fixed number of them;
// each subscriber lives on its connection's event loop and keeps only the latest message of each
// kind that it has not sent yet, so a slow client costs a bounded amount of memory. Nothing of
// a subscriber stays once its stream ends.
//
//   EventHub hub(1024);
//   std::shared_ptr<Subscriber> sub = hub.Subscribe(executor);  // null beyond the bound
//   while (auto messages = co_await sub->Next(25s)) { ... }    // empty: time for a keep-alive
//   hub.Publish(EventKind::kSchedule, message);                 // from any thread
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace stage_wall::web::wall {

enum class EventKind { kSchedule = 0, kStatus = 1, kCheck = 2, kChanges = 3 };
inline constexpr std::size_t kEventKinds = 4;

// One event as it goes out: its text, and the text deflated on its own (a piece that streams
// compressed with gzip send, see gzip.h).
struct EventText {
  std::string text;
  std::string deflated;
};
// Makes both forms of `text`.
std::shared_ptr<const EventText> NewEventText(std::string text);
using Message = std::shared_ptr<const EventText>;

class EventHub;

class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(boost::asio::any_io_executor executor, EventHub& hub, std::uint64_t id);
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits on the subscriber's executor for messages, at most `idle`: the messages in order of
  // kind, none when `idle` passed first, nothing once Close was called.
  boost::asio::awaitable<std::optional<std::vector<Message>>> Next(
      std::chrono::steady_clock::duration idle);
  // Ends Next for good. Call on the subscriber's executor.
  void Close();

 private:
  friend class EventHub;
  void Deliver(EventKind kind, Message message);  // any thread

  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer timer_;  // touched on executor_ only
  EventHub& hub_;
  const std::uint64_t id_;
  std::mutex mu_;
  std::array<Message, kEventKinds> pending_;  // guarded by mu_, by kind
  bool closed_ = false;                       // executor_ only
};

class EventHub {
 public:
  explicit EventHub(std::size_t max_subscribers) : max_(max_subscribers) {}
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new subscriber on `executor`, or null when the hub is full. It leaves the hub when the
  // last reference to it goes.
  std::shared_ptr<Subscriber> Subscribe(boost::asio::any_io_executor executor);
  // Hands `message` to every subscriber; one they have not sent yet of the same kind is
  // replaced.
  void Publish(EventKind kind, Message message);

  std::size_t size() const;
  std::size_t max_subscribers() const { return max_; }

 private:
  friend class Subscriber;
  void Leave(std::uint64_t id);

  const std::size_t max_;
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;                                                 // guarded by mu_
  std::unordered_map<std::uint64_t, std::weak_ptr<Subscriber>> subscribers_;  // guarded by mu_
};

}  // namespace stage_wall::web::wall
