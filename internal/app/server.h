// The API server object registered with the gRPC server as service gulls.stage_wall.stageWall,
// and the listener it is served on.
//
//   auto server = NewServer(services::NewServices(storage));
//   grpc::ServerBuilder builder;
//   builder.RegisterService(server.get());
//   std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
//   absl::Status ended = Serve(*grpc_server, listener);  // returns only when accepting fails
#pragma once

#include <grpcpp/server.h>

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/services/services.h"
#include "proto/main.grpc.pb.h"

namespace stage_wall::app {

// Ping runs on the callback API (an empty reply: no thread hand-off), GetDays on the synchronous
// API (it blocks on the file, and large replies are sent faster from its own threads).
class Server final : public gulls::stage_wall::stageWall::WithCallbackMethod_Ping<
                         gulls::stage_wall::stageWall::Service> {
 public:
  explicit Server(std::unique_ptr<services::Services> services) : services_(std::move(services)) {}

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const gulls::stage_wall::PingReq* request,
                                 gulls::stage_wall::PingRsp* response) override;
  grpc::Status GetDays(grpc::ServerContext* context, const gulls::stage_wall::GetDaysReq* request,
                       gulls::stage_wall::GetDaysRsp* response) override;

 private:
  const std::unique_ptr<services::Services> services_;
};

std::unique_ptr<Server> NewServer(std::unique_ptr<services::Services> services);

// A listening TCP socket on every local address (IPv6 with IPv4 mapped, or IPv4 alone where the
// host has no IPv6), with SO_REUSEADDR. Closed when destroyed.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound port (useful after listening on port 0).
  uint16_t port() const;
  // Makes a Serve blocked on this listener return.
  void Shutdown();

 private:
  int fd_;
};

// Binds and listens on `port` (0: an ephemeral one). The error names the address and the reason.
absl::StatusOr<Listener> Listen(uint16_t port);

// Accepts connections on `listener` and hands each to `server`, which must have been started
// without listening ports of its own. Returns only when accepting fails for good.
absl::Status Serve(grpc::Server& server, const Listener& listener);

}  // namespace stage_wall::app
