// The API server object registered with the gRPC server as service gulls.stage_wall.stageWall,
// and the listener it is served on.
//
//   auto server = NewServer(api::NewServices(storage));
//   grpc::ServerBuilder builder;
//   grpc::Server* grpc_server = server->BuildAndStart(builder);  // owned by `server`
//   absl::Status ended = Serve(*grpc_server, listener);  // returns only when accepting fails
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/api/budget.h"
#include "internal/api/guard.h"
#include "internal/api/services.h"
#include "proto/main.grpc.pb.h"

namespace stage_wall::api {

// Ping runs on the callback API. GetDays runs on the asynchronous API, on completion queues of its
// own, each polled by one thread: over one connection it carries more replies a second there than
// on the callback API (bench/gateway/README.md), and both carry more than the synchronous API.
//
// GetDays is served raw: the reply is written as wire bytes straight from the file as it is
// decoded, so a call waiting for the connection to take its reply holds only those bytes, and no
// records or message objects are built at all (a typed reply message would live until the call
// completes). Calls that read the same bytes share one reply (api::Services).
struct ServerOptions {
  // Bytes of schedule file that GetDays calls serve at once, each holding its file's size from
  // reading it until its reply has been sent. Calls beyond it wait their turn, in arrival order,
  // holding no thread; a schedule larger than this is served alone. Each call needs about three
  // times its file's size at its peak when it decodes, and its file's size when the bytes are
  // those of the reply kept from the call before.
  std::size_t get_days_budget_bytes = 32 << 20;
  // After a reply of at least this much schedule the freed memory goes back to the system.
  std::size_t trim_after_bytes = 4 << 20;
  // Completion queues of GetDays, each with its thread.
  int get_days_queues = 2;
};

class Server final : public gulls::stage_wall::stageWall::WithCallbackMethod_Ping<
                         gulls::stage_wall::stageWall::WithRawMethod_GetDays<
                             gulls::stage_wall::stageWall::Service>> {
 public:
  explicit Server(std::unique_ptr<api::Services> services, ServerOptions options = {});
  // Shuts the gRPC server down (at once, if that has not been done), ends every call and the
  // threads of GetDays, and destroys it.
  ~Server() override;

  // Registers the service on `builder`, with the completion queues of GetDays, builds and starts
  // the gRPC server, which this object keeps, and starts taking GetDays calls; null if the server
  // did not start.
  grpc::Server* BuildAndStart(grpc::ServerBuilder& builder);

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const gulls::stage_wall::PingReq* request,
                                 gulls::stage_wall::PingRsp* response) override;

 private:
  class GetDaysCall;

  // Takes the events of one queue until it is shut down and drained.
  void Poll(grpc::ServerCompletionQueue& queue);
  // Counts the calls that exist, waiting or not, so that the queues are shut down only after the
  // last one is gone.
  void CallCreated() { live_.fetch_add(1, std::memory_order_relaxed); }
  void CallGone();

  const std::unique_ptr<api::Services> services_;
  const ServerOptions options_;
  ByteBudget budget_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  // Destroyed before the queues, and only once they have been drained: their events refer to it.
  std::unique_ptr<grpc::Server> grpc_;
  std::vector<std::thread> pollers_;
  std::atomic<bool> stopping_{false};  // no call asks for the next one any more
  std::atomic<int> live_{0};
  std::mutex mu_;
  std::condition_variable gone_;
};

std::unique_ptr<Server> NewServer(std::unique_ptr<api::Services> services,
                                  ServerOptions options = {});

// The bytes of request metadata that AcceptMetadataOf lets a call carry.
std::size_t MetadataBytesFor(std::size_t header_bytes);

// Lets calls carry all the request metadata that a request with `header_bytes` of HTTP header
// section can give the gateway: gRPC counts each entry as its key, its value and 32 bytes, so a
// section of many short headers may double in that measure.
void AcceptMetadataOf(grpc::ServerBuilder& builder, std::size_t header_bytes);

// A listening TCP socket on every local address (IPv6 with IPv4 mapped, or IPv4 alone where the
// host has no IPv6), with SO_REUSEADDR. Closed when destroyed.
class ListeningSocket {
 public:
  explicit ListeningSocket(int fd) : fd_(fd) {}
  ListeningSocket(ListeningSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ListeningSocket& operator=(ListeningSocket&&) = delete;
  ~ListeningSocket();

  int fd() const { return fd_; }
  // The bound port (useful after listening on port 0).
  uint16_t port() const;
  // Makes a Serve blocked on this listener return.
  void Shutdown();

 private:
  int fd_;
};

// Binds and listens on `port` (0: an ephemeral one). The error names the address and the reason.
absl::StatusOr<ListeningSocket> Listen(uint16_t port);

// Accepts connections on `listener` and hands each to `server` through a Guard with `limits`;
// the server must have been started without listening ports of its own. Returns only when
// accepting fails for good.
absl::Status Serve(grpc::Server& server, const ListeningSocket& listener, GuardLimits limits = {});

}  // namespace stage_wall::api
