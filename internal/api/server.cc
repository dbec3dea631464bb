#include "internal/api/server.h"

#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "absl/strings/str_format.h"
#include "internal/net/listener.h"

namespace stage_wall::api {

Server::Server(std::unique_ptr<api::Services> services, ServerOptions options)
    : services_(std::move(services)), options_(options), budget_(options.get_days_budget_bytes) {}

grpc::ServerUnaryReactor* Server::Ping(grpc::CallbackServerContext* context,
                                       const gulls::stage_wall::PingReq* /*request*/,
                                       gulls::stage_wall::PingRsp* /*response*/) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

namespace {

// What the typed API does with the request: a GetDaysReq that does not parse fails the call.
grpc::Status GetDaysRaw(const api::Services& services, grpc::CallbackServerContext* context,
                        const grpc::ByteBuffer* request, grpc::ByteBuffer* response) {
  if (request == nullptr || !request->Valid()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "No payload");
  }
  gulls::stage_wall::GetDaysReq req;
  grpc::ByteBuffer in(*request);  // shares the slices; parsing consumes this copy
  if (grpc::Status parsed =
          grpc::SerializationTraits<gulls::stage_wall::GetDaysReq>::Deserialize(&in, &req);
      !parsed.ok()) {
    return parsed;
  }
  return services.GetDays(context, req, response);
}

// One GetDays call: it waits for its share of the budget, serves, and gives the share back once
// the reply has been sent.
class GetDaysCall final : public grpc::ServerUnaryReactor {
 public:
  GetDaysCall(const api::Services& services, ByteBudget& budget, std::size_t trim_after,
              grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
              grpc::ByteBuffer* response)
      : services_(services),
        budget_(budget),
        trim_after_(trim_after),
        context_(context),
        request_(request),
        response_(response) {}

  // Serves at once, or later on the thread of the call that makes room.
  void Start() {
    cost_ = services_.ScheduleSize();
    ticket_ = budget_.Admit(cost_, [this] {
      started_ = true;
      Finish(GetDaysRaw(services_, context_, request_, response_));
    });
  }

  void OnCancel() override {
    // A call still waiting ends now; one that has started finishes on its own.
    if (budget_.Cancel(ticket_)) Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    if (started_) {
      response_->Clear();
      budget_.Release(cost_);
      // glibc keeps what a large reply freed in its arenas; give it back to the system.
      if (cost_ >= trim_after_) malloc_trim(0);
    }
    delete this;
  }

 private:
  const api::Services& services_;
  ByteBudget& budget_;
  const std::size_t trim_after_;
  grpc::CallbackServerContext* const context_;
  const grpc::ByteBuffer* const request_;
  grpc::ByteBuffer* const response_;
  std::size_t cost_ = 0;
  ByteBudget::Ticket ticket_ = 0;
  bool started_ = false;
};

}  // namespace

grpc::ServerUnaryReactor* Server::GetDays(grpc::CallbackServerContext* context,
                                          const grpc::ByteBuffer* request,
                                          grpc::ByteBuffer* response) {
  auto* call =
      new GetDaysCall(*services_, budget_, options_.trim_after_bytes, context, request, response);
  call->Start();
  return call;
}

std::unique_ptr<Server> NewServer(std::unique_ptr<api::Services> services, ServerOptions options) {
  return std::make_unique<Server>(std::move(services), options);
}

std::size_t MetadataBytesFor(std::size_t header_bytes) {
  return std::min<std::size_t>(2 * header_bytes + (64 << 10), INT_MAX);
}

void AcceptMetadataOf(grpc::ServerBuilder& builder, std::size_t header_bytes) {
  const std::size_t bytes = MetadataBytesFor(header_bytes);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, static_cast<int>(bytes));
  // Newer gRPC treats the limit above as a soft one, refusing some calls between it and this.
  builder.AddChannelArgument("grpc.absolute_max_metadata_size", static_cast<int>(bytes));
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t ListeningSocket::port() const { return net::BoundPort(fd_); }

void ListeningSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

absl::StatusOr<ListeningSocket> Listen(uint16_t port) {
  net::Opened opened = net::ListenEverywhere(port);
  if (opened.fd < 0) {
    return absl::ErrnoToStatus(opened.error, absl::StrFormat("listen tcp :%d", port));
  }
  return ListeningSocket(opened.fd);
}

absl::Status Serve(grpc::Server& server, const ListeningSocket& listener, GuardLimits limits) {
  Guard guard(limits);
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
          continue;  // the pending connection failed, not the listener
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory for now: wait for calls to finish, then go on.
          std::this_thread::sleep_for(backoff);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
          continue;
        default:
          return absl::ErrnoToStatus(errno, "accept tcp :" + std::to_string(listener.port()));
      }
    }
    backoff = std::chrono::milliseconds(5);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    fd = guard.Relay(fd);
    if (fd < 0) {
      std::this_thread::sleep_for(backoff);  // out of descriptors: the connection is dropped
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    grpc::AddInsecureChannelFromFd(&server, fd);
  }
}

}  // namespace stage_wall::api
