#include "internal/gateway/gateway.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "absl/functional/any_invocable.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "google/protobuf/arena.h"
#include "google/rpc/status.pb.h"
#include "internal/gateway/runtime/form.h"
#include "internal/gateway/runtime/json.h"
#include "internal/gateway/runtime/metadata.h"
#include "internal/logging/log.h"
#include "internal/text/quote.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace stage_wall::gateway {
namespace {

namespace net = boost::asio;

// gRPC hands a call from the thread that starts it to the thread that completes it through its
// own locks, which ThreadSanitizer cannot see in Debian's uninstrumented libraries. Marking the
// hand-off keeps TSan builds able to check everything on either side of it.
inline void HandOff([[maybe_unused]] void* addr) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(addr);
#endif
}
inline void TakeOver([[maybe_unused]] void* addr) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(addr);
#endif
}
using Stub = gulls::stage_wall::stageWall::StubInterface;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kGrpcContentType = "application/grpc";

std::string_view View(absl::string_view s) { return {s.data(), s.size()}; }

// The first value of header `name`, "" if absent.
std::string_view FirstHeader(const HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (text::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool WantsTrailers(const HttpRequest& request) {
  std::string te(FirstHeader(request, "TE"));
  for (char& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return te.find("trailers") != std::string::npos;
}

// Logs each "Content-Type" value that is not a media type (the JSON renderer answers anyway).
void CheckContentTypes(const HttpRequest& request, bool first_only) {
  for (const auto& [key, value] : request.headers) {
    if (!text::EqualsIgnoreCase(key, "Content-Type")) continue;
    if (absl::Status status = runtime::ParseMediaType(value); !status.ok()) {
      logging::Errorf("Failed to parse Content-Type %s: %s", runtime::LogText(value),
                      std::string(status.message()));
    }
    if (first_only) return;
  }
}

// Metadata the server sent with its reply; keys in lower case.
struct CallMetadata {
  HeaderList header;
  HeaderList trailer;
};

void Capture(const std::multimap<grpc::string_ref, grpc::string_ref>& from, HeaderList& to) {
  for (const auto& [key, value] : from) {
    to.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
}

void AddIfAbsent(HeaderList& md, std::string_view key, std::string_view value) {
  for (const auto& entry : md) {
    if (entry.first == key) return;
  }
  md.emplace(md.begin(), std::string(key), std::string(value));
}

// Response headers for the call's metadata and, if the client takes trailers, their announcement.
void AddMetadata(HttpResponse& response, const CallMetadata& md, bool trailers) {
  for (const auto& [key, value] : md.header) {
    response.headers.emplace_back("Grpc-Metadata-" + runtime::CanonicalHeaderKey(key), value);
  }
  if (!trailers) return;
  response.chunked = true;
  std::vector<std::string_view> announced;
  for (const auto& [key, value] : md.trailer) {
    std::string name = "Grpc-Trailer-" + runtime::CanonicalHeaderKey(key);
    response.trailers.emplace_back(name, value);
    bool seen = false;
    for (std::string_view a : announced) seen = seen || a == key;
    if (seen) continue;
    announced.push_back(key);
    response.headers.emplace_back("Trailer", std::move(name));
  }
}

net::awaitable<void> Send(HttpExchange& exchange, HttpResponse response) {
  absl::Status status = co_await exchange.Write(std::move(response));
  if (!status.ok()) logging::Errorf("Failed to write response: %s", std::string(status.message()));
}

// An error reply: the status as a google.rpc.Status body. `md` is null for errors that arise
// before any call.
net::awaitable<void> WriteError(HttpExchange& exchange, int code, std::string_view message,
                                const CallMetadata* md) {
  const HttpRequest& request = exchange.request();
  HttpResponse response;
  response.status = static_cast<unsigned>(runtime::HTTPStatusFromCode(code));
  response.headers.emplace_back("Content-Type", kJson);
  if (code == grpc::StatusCode::UNAUTHENTICATED) {
    response.headers.emplace_back("WWW-Authenticate", message);
  }

  google::rpc::Status body;
  body.set_code(code);
  body.set_message(std::string(message));
  absl::StatusOr<std::string> json = runtime::Marshal(body);
  if (!json.ok()) {
    logging::Errorf("Failed to marshal error message %s: %s",
                    runtime::LogQuote(body.ShortDebugString()),
                    std::string(json.status().message()));
    HttpResponse fallback;
    fallback.status = 500;
    fallback.headers.emplace_back("Content-Type", kJson);
    fallback.body = R"({"code": 13, "message": "failed to marshal error message"})";
    co_await Send(exchange, std::move(fallback));
    co_return;
  }
  response.body = *std::move(json);

  CallMetadata none;
  if (md == nullptr) {
    logging::Errorf("Request carries no call metadata: error reply for %s %s sent without it",
                    runtime::LogQuote(request.method), runtime::LogQuote(request.target));
    md = &none;
  }
  AddMetadata(response, *md, WantsTrailers(request));
  co_await Send(exchange, std::move(response));
}

net::awaitable<void> WriteError(HttpExchange& exchange, const absl::Status& status,
                                const CallMetadata* md) {
  return WriteError(exchange, static_cast<int>(status.code()), View(status.message()), md);
}

net::awaitable<void> WriteReply(HttpExchange& exchange, absl::StatusOr<std::string> json,
                                const CallMetadata& md) {
  if (!json.ok()) {
    logging::Errorf("Marshal error: %s", std::string(json.status().message()));
    co_await WriteError(exchange, grpc::StatusCode::UNKNOWN, View(json.status().message()), &md);
    co_return;
  }
  HttpResponse response;
  AddMetadata(response, md, WantsTrailers(exchange.request()));
  response.headers.emplace_back("Content-Type", kJson);
  response.body = *std::move(json);
  co_await Send(exchange, std::move(response));
}

// One unary call's state, shared with gRPC's callback so that it outlives an abandoned handler.
// The reply lives on an arena: a schedule is thousands of small strings, and one arena makes
// their allocation and release a handful of block operations.
template <class Req, class Rsp>
struct Call {
  static google::protobuf::ArenaOptions Blocks() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = 1 << 10;
    options.max_block_size = 64 << 10;
    return options;
  }
  grpc::ClientContext context;
  Req request;
  google::protobuf::Arena arena{Blocks()};
  Rsp* reply = google::protobuf::Arena::CreateMessage<Rsp>(&arena);
};

// Starts a unary call through `start(done)` and resumes the coroutine on its own executor when
// gRPC reports the status. gRPC wants a copyable callback and Asio's handler is move-only, so the
// handler lives in a shared_ptr. `state` (what gRPC writes into) is kept alive until then, and is
// let go on the executor rather than on gRPC's thread: when the last reference goes there, the
// call's clean-up runs where the coroutine's own code runs.
template <class Start>
net::awaitable<grpc::Status> AwaitCall(std::shared_ptr<void> state, Start start) {
  return net::async_initiate<decltype(net::use_awaitable), void(grpc::Status)>(
      [state = std::move(state), start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        HandOff(shared.get());
        start([shared, state = std::move(state)](grpc::Status status) mutable {
          TakeOver(shared.get());
          auto executor = net::get_associated_executor(*shared);
          net::post(executor,
                    [shared, state = std::move(state), status = std::move(status)]() mutable {
                      (*shared)(std::move(status));
                    });
        });
      },
      net::use_awaitable);
}

// True if the status came from the server rather than from the client side of the connection.
bool FromPeer(const grpc::ClientContext& context) {
  return context.debug_error_string().find("Error received from peer") != std::string::npos;
}

// The client refuses a reply over its size cap with this text, after the server has sent its
// headers and the message.
constexpr std::string_view kTooLarge = "Received message larger than max (";

bool TooLarge(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         std::string_view(status.error_message()).substr(0, kTooLarge.size()) == kTooLarge;
}

// Clients of the gateway know the size error in the form that names the gRPC layer.
std::string Message(const grpc::Status& status) {
  if (TooLarge(status)) {
    return "grpc: received message larger than max (" +
           status.error_message().substr(kTooLarge.size());
  }
  return status.error_message();
}

// Bounds a route's calls in flight. Both ends of the connection build each reply whole in
// memory, so calls beyond what the cores can work on at once only add memory and queue inside
// gRPC; here the extra requests wait in arrival order instead, holding no thread.
class CallSlots {
 public:
  CallSlots(std::size_t slots, ServeMuxObserver* observer, std::string route)
      : free_(slots), observer_(observer), route_(std::move(route)) {}

  // Resumes on the caller's executor once the caller holds a slot.
  net::awaitable<void> Acquire() {
    if (TryTake()) co_return;
    if (observer_) observer_->Waiting(route_, +1);
    struct Waited {
      CallSlots& slots;
      ~Waited() {
        if (slots.observer_) slots.observer_->Waiting(slots.route_, -1);
      }
    } waited{*this};
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [this](auto handler) {
          absl::AnyInvocable<void()> resume = [handler = std::move(handler)]() mutable {
            auto executor = net::get_associated_executor(handler);
            net::post(executor, std::move(handler));
          };
          std::unique_lock lock(mu_);
          if (free_ == 0) {
            waiting_.push_back(std::move(resume));
            return;
          }
          --free_;  // freed since TryTake
          lock.unlock();
          resume();
        },
        net::use_awaitable);
  }

  // Hands the slot to the longest waiter, if any.
  void Release() {
    absl::AnyInvocable<void()> next;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next();
  }

 private:
  bool TryTake() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }

  std::mutex mu_;
  std::size_t free_;
  std::deque<absl::AnyInvocable<void()>> waiting_;
  ServeMuxObserver* const observer_;
  const std::string route_;
};

template <class Req, class Rsp>
using StartFn = void (*)(Stub::async_interface*, grpc::ClientContext*, const Req*, Rsp*,
                         std::function<void(grpc::Status)>);

// A route's handler: one unary call per request. The coroutine runs on the captures of the
// lambda, which the multiplexer keeps for its whole life.
template <class Req, class Rsp>
ServeMux::RouteHandler UnaryHandler(std::shared_ptr<Stub> client, std::size_t calls_in_flight,
                                    ServeMuxObserver* observer, std::string route,
                                    StartFn<Req, Rsp> start) {
  auto slots = std::make_shared<CallSlots>(calls_in_flight, observer, std::move(route));
  return [client = std::move(client), start,
          slots = std::move(slots)](HttpExchange& exchange) -> net::awaitable<void> {
    const HttpRequest& request = exchange.request();
    CheckContentTypes(request, /*first_only=*/false);

    std::optional<absl::Duration> timeout;
    if (std::string_view value = FirstHeader(request, "Grpc-Timeout"); !value.empty()) {
      absl::StatusOr<std::optional<absl::Duration>> parsed = runtime::ParseGrpcTimeout(value);
      if (!parsed.ok()) {
        co_await WriteError(exchange, parsed.status(), nullptr);
        co_return;
      }
      timeout = *parsed;
    }
    absl::StatusOr<runtime::Metadata> metadata =
        runtime::BuildMetadata(request.headers, request.host, request.remote_ip);
    if (!metadata.ok()) {
      if (metadata.status().code() == absl::StatusCode::kInternal) {
        // Refused by the client connection: that is how the call fails, with nothing received.
        CallMetadata empty;
        co_await WriteError(exchange, metadata.status(), &empty);
      } else {
        co_await WriteError(exchange, metadata.status(), nullptr);
      }
      co_return;
    }

    auto call = std::make_shared<Call<Req, Rsp>>();
    for (const auto& [key, value] : *metadata) call->context.AddMetadata(key, value);
    if (timeout) {
      call->context.set_deadline(std::chrono::system_clock::now() +
                                 absl::ToChronoNanoseconds(*timeout));
    }

    co_await exchange.DiscardBody();

    // A client that goes away cancels the call, even one still waiting for its slot (gRPC then
    // ends it as soon as it starts); the reply (499) goes nowhere.
    exchange.WatchDisconnect([call] { call->context.TryCancel(); });
    co_await slots->Acquire();
    struct Slot {
      CallSlots& slots;
      bool held = true;
      void Release() {
        if (held) slots.Release();
        held = false;
      }
      ~Slot() { Release(); }
    } slot{*slots};
    grpc::Status status = co_await AwaitCall(call, [&](std::function<void(grpc::Status)> done) {
      start(client->async(), &call->context, &call->request, call->reply, std::move(done));
    });
    exchange.StopWatching();

    CallMetadata md;
    Capture(call->context.GetServerInitialMetadata(), md.header);
    Capture(call->context.GetServerTrailingMetadata(), md.trailer);
    // The C++ client keeps "content-type" to itself; put back what the server is known to have
    // sent: headers before any reply message, and trailers with a status of its own.
    if (status.ok() || TooLarge(status)) {
      AddIfAbsent(md.header, "content-type", kGrpcContentType);
    } else if (FromPeer(call->context)) {
      AddIfAbsent(md.trailer, "content-type", kGrpcContentType);
    }

    if (!status.ok()) {
      slot.Release();
      co_await WriteError(exchange, status.error_code(), Message(status), &md);
      co_return;
    }
    // The reply is text from here on: its arena goes before the client takes the bytes, and the
    // slot with it, so that a client slow to read holds no slot.
    absl::StatusOr<std::string> json = runtime::Marshal(*call->reply);
    call.reset();
    slot.Release();
    co_await WriteReply(exchange, std::move(json), md);
  };
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::Channel>> Dial(const std::string& target) {
  if (target.empty()) return absl::InvalidArgumentError("dial: empty target");
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!channel) return absl::InternalError("dial " + target + ": no channel");
  return channel;
}

ServeMux::ServeMux(ServeMuxOptions options) : options_(options) {}

void ServeMux::Handle(runtime::Route route, RouteHandler handler) {
  routes_.push_back(std::move(route));
  handlers_.push_back(std::move(handler));
}

// Tells the observer the status of the reply it forwards, under the route dispatch found.
class ObservedExchange final : public HttpExchange {
 public:
  ObservedExchange(HttpExchange& inner, ServeMuxObserver& observer)
      : inner_(inner), observer_(observer) {}

  void set_route(std::string route) { route_ = std::move(route); }

  const HttpRequest& request() const override { return inner_.request(); }
  net::awaitable<void> ReadBody(std::function<void(std::string_view)> on_chunk) override {
    return inner_.ReadBody(std::move(on_chunk));
  }
  void WatchDisconnect(std::function<void()> on_gone) override {
    inner_.WatchDisconnect(std::move(on_gone));
  }
  void StopWatching() override { inner_.StopWatching(); }
  net::awaitable<absl::Status> Write(HttpResponse response) override {
    observer_.Answered(route_, response.status);
    return inner_.Write(std::move(response));
  }
  net::awaitable<absl::Status> WriteHead(HttpResponse head) override {
    observer_.Answered(route_, head.status);
    return inner_.WriteHead(std::move(head));
  }
  net::awaitable<absl::Status> WriteMore(std::string_view piece) override {
    return inner_.WriteMore(piece);
  }

 private:
  HttpExchange& inner_;
  ServeMuxObserver& observer_;
  std::string route_;
};

net::awaitable<void> ServeMux::ServeHTTP(HttpExchange& exchange) {
  if (options_.observer == nullptr) {
    co_await Serve(exchange, nullptr);
    co_return;
  }
  ObservedExchange observed(exchange, *options_.observer);
  co_await Serve(observed, &observed);
}

net::awaitable<void> ServeMux::Serve(HttpExchange& exchange, ObservedExchange* observed) {
  const HttpRequest& request = exchange.request();
  absl::StatusOr<std::string> path = runtime::DecodePath(request.target);
  if (!path.ok()) {
    // Not a valid request target: the HTTP layer's own answer, as for any malformed request.
    HttpResponse response;
    response.status = 400;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = "400 Bad Request";
    response.close = true;
    co_await exchange.Write(std::move(response));
    co_return;
  }

  runtime::DispatchInput in;
  in.method = request.method;
  in.path = *path;
  in.content_type = FirstHeader(request, "Content-Type");
  in.method_override = FirstHeader(request, "X-HTTP-Method-Override");
  runtime::Dispatch dispatch = runtime::DispatchRequest(routes_, in);

  if (dispatch.parse_form) {
    runtime::FormReader body;
    co_await exchange.ReadBody([&body](std::string_view chunk) { body.Feed(chunk); });
    absl::Status status = body.Finish();
    if (status.ok()) {
      std::size_t q = request.target.find('?');
      if (q != std::string_view::npos) status = runtime::ValidateForm(request.target.substr(q + 1));
    }
    if (!status.ok()) {
      CheckContentTypes(request, /*first_only=*/true);
      co_await WriteError(exchange, grpc::StatusCode::INVALID_ARGUMENT, View(status.message()),
                          nullptr);
      co_return;
    }
  }
  if (dispatch.route == nullptr) {
    CheckContentTypes(request, /*first_only=*/true);
    co_await WriteError(exchange, dispatch.status, nullptr);
    co_return;
  }
  if (observed != nullptr) observed->set_route("/" + absl::StrJoin(dispatch.route->segments, "/"));
  co_await handlers_[static_cast<std::size_t>(dispatch.route - routes_.data())](exchange);
}

std::shared_ptr<ServeMux> NewServeMux(ServeMuxOptions options) {
  return std::make_shared<ServeMux>(options);
}

absl::Status RegisterStageWallHandler(std::stop_token ctx, ServeMux& mux,
                                      std::shared_ptr<grpc::ChannelInterface> conn) {
  std::shared_ptr<Stub> client = gulls::stage_wall::stageWall::NewStub(std::move(conn));
  return RegisterStageWallHandlerClient(std::move(ctx), mux, std::move(client));
}

absl::Status RegisterStageWallHandlerClient(std::stop_token /*ctx*/, ServeMux& mux,
                                            std::shared_ptr<Stub> client) {
  using namespace gulls::stage_wall;
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          stageWall::service_full_name());
  if (service == nullptr) return absl::InternalError("stageWall: no service descriptor");

  absl::StatusOr<runtime::Route> ping = runtime::RouteFor(service->FindMethodByName("Ping"));
  if (!ping.ok()) return ping.status();
  mux.Handle(
      *std::move(ping),
      UnaryHandler<PingReq, PingRsp>(
          client, mux.options().ping_calls_in_flight, mux.options().observer, "/ping",
          [](Stub::async_interface* stub, grpc::ClientContext* context, const PingReq* request,
             PingRsp* reply, std::function<void(grpc::Status)> done) {
            stub->Ping(context, request, reply, std::move(done));
          }));

  absl::StatusOr<runtime::Route> get_days = runtime::RouteFor(service->FindMethodByName("GetDays"));
  if (!get_days.ok()) return get_days.status();
  mux.Handle(
      *std::move(get_days),
      UnaryHandler<GetDaysReq, GetDaysRsp>(
          client, mux.options().get_days_calls_in_flight, mux.options().observer, "/schedule",
          [](Stub::async_interface* stub, grpc::ClientContext* context, const GetDaysReq* request,
             GetDaysRsp* reply, std::function<void(grpc::Status)> done) {
            stub->GetDays(context, request, reply, std::move(done));
          }));
  return absl::OkStatus();
}

}  // namespace stage_wall::gateway
