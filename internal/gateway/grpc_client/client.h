// The gateway's gRPC client: unary calls over one plaintext HTTP/2 connection (libnghttp2),
// driven by an Asio event loop of its own. It keeps a gRPC channel's life: nothing is opened
// until the first call, which waits for that attempt; all calls share the connection; it closes
// after a while without calls; while it is down calls fail at once with UNAVAILABLE and it
// reconnects with gRPC's connection back-off; GOAWAY sends new calls to a new connection.
//
//   auto conn = grpc_client::Dial("0.0.0.0:8080");
//   grpc_client::CallContext ctx;
//   ctx.AddMetadata("authorization", "Bearer x");
//   grpc_client::CallResult r = co_await (*conn)->Invoke("/pkg.Service/Method", "", ctx);
//
// A call resumes its coroutine on the coroutine's own executor; calls from many event loops
// reach the connection's loop through one queue, and replies go back one batch per loop.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>
//
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/clock/clock.h"

namespace stage_wall::gateway::grpc_client {

// Keys in lower case; values of binary keys (IsBinaryKey) in binary (base64 only on the wire).
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Options {
  // A connection without calls for this long is closed; the next call opens a new one.
  absl::Duration idle_timeout = absl::Minutes(30);
  // gRPC's connection back-off.
  absl::Duration initial_backoff = absl::Seconds(1);
  double backoff_multiplier = 1.6;
  double backoff_jitter = 0.2;
  absl::Duration max_backoff = absl::Seconds(120);
  absl::Duration min_connect_timeout = absl::Seconds(20);
  // Largest reply message accepted, in its encoded form.
  std::size_t max_receive_message_size = 4 << 20;
  // The time of deadlines, the back-off, the idle and connect timers; tests step one. Never null.
  clock::Clock* clock = &clock::RealClock();
};

// A reply message's encoded bytes as they arrived: pieces of the connection's read buffers, each
// kept alive by a share of its buffer rather than copied out of it.
class ReplyBytes {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<std::string_view>& pieces() const { return pieces_; }

  // The bytes in one place: the only piece itself, or all of them joined into `scratch`.
  std::string_view View(std::string& scratch) const;
  std::string ToString() const;

  // Adds `piece`, which lies in memory that `owner` keeps.
  void Append(const std::shared_ptr<const void>& owner, std::string_view piece);
  void clear();

 private:
  std::vector<std::string_view> pieces_;
  std::vector<std::shared_ptr<const void>> owners_;  // the buffers the pieces lie in
  std::size_t size_ = 0;
};

struct CallResult {
  absl::Status status;
  ReplyBytes reply;  // the reply message's encoded bytes, when status is ok
  Metadata header;   // what the server sent before the message
  Metadata trailer;  // what the server sent with the status
};

struct CallState;

// One call's settings and its handle for cancellation. Cancel may come from any thread, before or
// during the call; a cancelled call ends with CANCELLED and the server sees RST_STREAM(CANCEL).
class CallContext {
 public:
  CallContext();
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  void AddMetadata(std::string key, std::string value);
  void set_deadline(absl::Time deadline);
  void TryCancel();

 private:
  friend class ClientConn;
  std::shared_ptr<CallState> state_;
};

class ClientConn {
 public:
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // One unary call of `method` ("/package.Service/Method") with the encoded request message,
  // both copied before this returns; `context` must outlive the call. The metadata is checked
  // before anything is sent (CheckMetadata: INTERNAL for an empty key or a value of other than
  // printable ASCII under a key that is not binary). Use each context once.
  boost::asio::awaitable<CallResult> Invoke(std::string_view method, std::string_view request,
                                            CallContext& context);

  class Impl;

 private:
  friend class ClientConnPeer;
  friend absl::StatusOr<std::shared_ptr<ClientConn>> Dial(std::string target, Options options);
  explicit ClientConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A client connection to `target` ("host:port", host an address or a name). Opens nothing.
absl::StatusOr<std::shared_ptr<ClientConn>> Dial(std::string target, Options options = {});

}  // namespace stage_wall::gateway::grpc_client
