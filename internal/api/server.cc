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
#include <mutex>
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

// What the typed API does with the request: a GetDaysReq that does not parse fails the call (gRPC
// fails one that carries no message at all before it arrives).
grpc::Status GetDaysRaw(const api::Services& services, grpc::ServerContextBase* context,
                        grpc::ByteBuffer& request, grpc::ByteBuffer* response) {
  gulls::stage_wall::GetDaysReq req;
  if (grpc::Status parsed =
          grpc::SerializationTraits<gulls::stage_wall::GetDaysReq>::Deserialize(&request, &req);
      !parsed.ok()) {
    return parsed;
  }
  return services.GetDays(context, req, response);
}

}  // namespace

// One GetDays call, from the request for it on a queue to the end of its reply: it waits for its
// share of the budget, serves, and gives the share back once the reply has been sent. A call that
// arrives asks for the next one on its queue, and then gets two events back in either order, its
// end and its Finish; it goes with the second. One thread takes a queue's events.
class Server::GetDaysCall {
 public:
  // What a queue gives back: the call and the handler of the event.
  struct Event {
    GetDaysCall* call;
    void (GetDaysCall::*handle)(bool ok);
  };

  GetDaysCall(Server& server, grpc::ServerCompletionQueue& queue)
      : server_(server), queue_(queue), writer_(&context_) {
    server_.CallCreated();
    context_.AsyncNotifyWhenDone(&ended_);
    server_.RequestGetDays(&context_, &request_, &writer_, &queue_, &queue_, &arrived_);
  }
  ~GetDaysCall() { server_.CallGone(); }

 private:
  void Arrived(bool ok) {
    // Not ok: the server is shutting down, and a call that never started gets no end event.
    if (!ok) {
      delete this;
      return;
    }
    if (!server_.stopping_.load(std::memory_order_relaxed)) new GetDaysCall(server_, queue_);
    cost_ = server_.services_->ScheduleSize();
    ticket_ = server_.budget_.Admit(cost_, [this] { Serve(); });
  }

  // At once, or later on the thread of the call that makes room, which may be another queue's.
  void Serve() {
    // Held until the reply is handed to gRPC; Settle takes it too, so that what this thread wrote
    // is ordered before the end on the call's own thread by a lock that ThreadSanitizer sees, and
    // not only by gRPC's queue, which it does not.
    std::lock_guard lock(serving_);
    started_ = true;
    const grpc::Status status = GetDaysRaw(*server_.services_, &context_, request_, &response_);
    if (status.ok()) {
      writer_.Finish(response_, status, &finished_);
    } else {
      writer_.FinishWithError(status, &finished_);
    }
  }

  void Ended(bool /*ok*/) {
    // A call still waiting ends now; one that has started finishes on its own.
    if (server_.budget_.Cancel(ticket_)) {
      writer_.FinishWithError(grpc::Status::CANCELLED, &finished_);
    }
    Settle();
  }

  void Finished(bool /*ok*/) { Settle(); }

  void Settle() {
    if (--events_left_ > 0) return;
    bool started;
    {
      std::lock_guard lock(serving_);
      started = started_;
    }
    if (started) {
      response_.Clear();
      server_.budget_.Release(cost_);
      // glibc keeps what a large reply freed in its arenas; give it back to the system.
      if (cost_ >= server_.options_.trim_after_bytes) malloc_trim(0);
    }
    delete this;
  }

  Server& server_;
  grpc::ServerCompletionQueue& queue_;
  grpc::ServerContext context_;
  grpc::ByteBuffer request_, response_;
  grpc::ServerAsyncResponseWriter<grpc::ByteBuffer> writer_;
  Event arrived_{this, &GetDaysCall::Arrived};
  Event ended_{this, &GetDaysCall::Ended};
  Event finished_{this, &GetDaysCall::Finished};
  std::size_t cost_ = 0;
  ByteBudget::Ticket ticket_ = 0;
  std::mutex serving_;
  bool started_ = false;  // guarded by serving_
  int events_left_ = 2;
};

// Calls asked for on each queue ahead of their arrival, so that a burst finds them waiting.
constexpr int kCallsAhead = 32;

grpc::Server* Server::BuildAndStart(grpc::ServerBuilder& builder) {
  builder.RegisterService(this);
  for (int i = 0; i < std::max(1, options_.get_days_queues); ++i) {
    queues_.push_back(builder.AddCompletionQueue());
  }
  grpc_ = builder.BuildAndStart();
  if (grpc_ == nullptr) return nullptr;
  for (auto& queue : queues_) {
    for (int i = 0; i < kCallsAhead; ++i) new GetDaysCall(*this, *queue);
    pollers_.emplace_back([this, &queue = *queue] { Poll(queue); });
  }
  return grpc_.get();
}

void Server::Poll(grpc::ServerCompletionQueue& queue) {
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
    auto* event = static_cast<GetDaysCall::Event*>(tag);
    (event->call->*event->handle)(ok);
  }
}

void Server::CallGone() {
  if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1 && stopping_.load()) {
    std::lock_guard lock(mu_);
    gone_.notify_all();
  }
}

Server::~Server() {
  // Once the gRPC server is shut down every call ends: the waiting requests come back not ok and
  // the calls under way are cancelled. A queue takes no operation after its own shutdown, so it
  // is shut down only when no call is left to start one.
  stopping_ = true;
  if (grpc_ != nullptr) grpc_->Shutdown(std::chrono::system_clock::now());
  {
    std::unique_lock lock(mu_);
    gone_.wait(lock, [this] { return live_.load() == 0; });
  }
  for (auto& queue : queues_) queue->Shutdown();
  for (std::thread& poller : pollers_) poller.join();
  grpc_.reset();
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
