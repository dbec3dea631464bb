// The HTTP/JSON gateway: `ServeMux` routes HTTP requests by the schema's google.api.http options
// and turns each routed request into one unary gRPC call over a shared client connection,
// answering with the reply as JSON or with a google.rpc.Status error body.
//
//   auto conn = gateway::Dial("0.0.0.0:8080");
//   auto gwmux = gateway::NewServeMux();
//   absl::Status s = gateway::RegisterStageWallHandler({}, *gwmux, *conn);
//   http::HttpServer gwServer(":8090", *gwmux);
//   s = gwServer.ListenAndServe();  // returns only on failure
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "internal/gateway/grpc_client/client.h"
#include "internal/gateway/runtime/routes.h"
#include "internal/http/server.h"
#include "proto/main.pb.h"

namespace stage_wall::gateway {

// The gateway's client connection: plaintext, gRPC's defaults. Connects on first use.
absl::StatusOr<std::shared_ptr<grpc_client::ClientConn>> Dial(const std::string& target,
                                                              grpc_client::Options options = {});

// The stageWall service over a client connection: each method is one unary call whose result
// carries the reply message's encoded bytes.
class StageWallClient {
 public:
  explicit StageWallClient(std::shared_ptr<grpc_client::ClientConn> conn)
      : conn_(std::move(conn)) {}

  boost::asio::awaitable<grpc_client::CallResult> Ping(grpc_client::CallContext& context,
                                                       const gulls::stage_wall::PingReq& request);
  boost::asio::awaitable<grpc_client::CallResult> GetDays(
      grpc_client::CallContext& context, const gulls::stage_wall::GetDaysReq& request);

 private:
  std::shared_ptr<grpc_client::ClientConn> conn_;
};

// What the multiplexer tells about its traffic, for metrics. Called on the HTTP threads, so it
// must not block.
class ServeMuxObserver {
 public:
  virtual ~ServeMuxObserver() = default;
  // A reply went out for `route` ("/ping", "/schedule"; "" when no route matched).
  virtual void Answered(std::string_view route, unsigned status) = 0;
  // A request of `route` began (+1) or ended (-1) waiting for a call slot.
  virtual void Waiting(std::string_view route, int delta) = 0;
};

// Calls each route keeps in flight on the connection; more requests wait their turn, in arrival
// order, holding no thread. Each GetDays call holds the schedule's bytes on both ends (the file
// read on 8080, the reply received here; a schedule that changed is decoded and rendered whole as
// well), so GetDays is held to what keeps the cores busy; a Ping costs next to nothing and gains
// from many calls at once. Calls answered with the same bytes share one JSON rendering.
struct ServeMuxOptions {
  std::size_t ping_calls_in_flight = 256;
  std::size_t get_days_calls_in_flight = 32;
  // Told about every reply and every wait for a slot, when set; must outlive the multiplexer.
  ServeMuxObserver* observer = nullptr;
};

class ObservedExchange;

class ServeMux final : public http::HttpHandler {
 public:
  // Runs a routed request (the request's form, if any, has been read).
  using RouteHandler = std::function<boost::asio::awaitable<void>(http::HttpExchange&)>;

  explicit ServeMux(ServeMuxOptions options = {});

  const ServeMuxOptions& options() const { return options_; }

  // Adds a route; call before serving starts (the table is read without a lock afterwards).
  void Handle(runtime::Route route, RouteHandler handler);

  boost::asio::awaitable<void> ServeHTTP(http::HttpExchange& exchange) override;

 private:
  boost::asio::awaitable<void> Serve(http::HttpExchange& exchange, ObservedExchange* observed);

  std::vector<runtime::Route> routes_;
  std::vector<RouteHandler> handlers_;  // handlers_[i] serves routes_[i]
  const ServeMuxOptions options_;
};

std::shared_ptr<ServeMux> NewServeMux(ServeMuxOptions options = {});

// Builds the stageWall client on `conn` and registers its routes. `ctx` is unused: each request
// runs under a context of its own.
absl::Status RegisterStageWallHandler(std::stop_token ctx, ServeMux& mux,
                                      std::shared_ptr<grpc_client::ClientConn> conn);

// Adds route Ping, then route GetDays, each calling `client`.
absl::Status RegisterStageWallHandlerClient(std::stop_token ctx, ServeMux& mux,
                                            std::shared_ptr<StageWallClient> client);

}  // namespace stage_wall::gateway
