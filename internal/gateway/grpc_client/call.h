// One unary call's state, shared by the caller's thread and the client's loop, and the batch in
// which finished calls go back to the event loop they came from.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/clock/clock.h"
#include "internal/gateway/grpc_client/client.h"

namespace stage_wall::gateway::grpc_client {

namespace net = boost::asio;

// One call. The caller's thread sets the request fields before Start; after that every field but
// the atomics belongs to the connection's loop until the result is handed back.
struct CallState : std::enable_shared_from_this<CallState> {
  Metadata metadata;
  std::optional<absl::Time> deadline;
  std::atomic<bool> cancelled = false;
  std::atomic<ClientConn::Impl*> conn = nullptr;

  std::string path;
  std::string request;  // framed: flag, length, message
  net::any_io_executor executor;
  std::optional<net::executor_work_guard<net::any_io_executor>> work;
  absl::AnyInvocable<void(CallResult)> done;

  // On the loop.
  bool begun = false;
  bool finished = false;
  bool retried = false;
  CallResult result;
  struct Transport* transport = nullptr;
  int32_t stream_id = -1;
  std::size_t sent = 0;  // bytes of `request` handed to the session
  std::unique_ptr<clock::Timer> timer;
  std::shared_ptr<CallState> next_done;  // the next call handed back in the same batch

  // Reply parsing.
  std::vector<std::pair<std::string, std::string>> block;  // fields of the current HEADERS
  bool got_headers = false;
  bool received = false;  // anything at all for this stream
  std::string encoding;
  std::array<uint8_t, 5> prefix{};
  std::size_t prefix_len = 0;
  std::size_t message_left = 0;
  bool in_message = false;
  bool have_message = false;
};

// Finished calls of one event loop, chained in the order they finished: run, it hands each its
// result; dropped unrun (the loop shut down), it lets them go one by one.
struct DoneBatch {
  std::shared_ptr<CallState> head;

  explicit DoneBatch(std::shared_ptr<CallState> first) : head(std::move(first)) {}
  DoneBatch(DoneBatch&&) = default;
  ~DoneBatch() {
    while (head) head = std::move(head->next_done);
  }

  void operator()() {
    while (head) {
      std::shared_ptr<CallState> call = std::move(head);
      head = std::move(call->next_done);
      auto done = std::move(call->done);
      auto work = std::move(call->work);
      done(std::move(call->result));
    }
  }
};

}  // namespace stage_wall::gateway::grpc_client
