/*
 * Turns HTTP requests into unary gRPC calls on the stageWall service and writes the replies back
 * as JSON. A request is decoded and matched to a route by ServeMux::Serve, which runs the handler
 * stored at the same index as the route. The handler builds the call's metadata and deadline,
 * waits for one of the route's slots, calls the server through StageWallClient and renders the
 * reply bytes. Failures along the way become google.rpc.Status bodies, with the server's metadata
 * attached once there is any. Slots and kept renderings belong to a route and are shared by its
 * requests. Routes must be registered before serving starts, because running requests point into
 * the mux's vectors.
 */
#include "internal/gateway/gateway.h"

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
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "google/protobuf/descriptor.h"
#include "google/rpc/status.pb.h"
#include "internal/gateway/runtime/form.h"
#include "internal/gateway/runtime/json.h"
#include "internal/gateway/runtime/metadata.h"
#include "internal/logging/log.h"
#include "internal/render_cache/render_cache.h"
#include "internal/text/case.h"
#include "internal/text/quote.h"

namespace stage_wall::gateway {
namespace {

namespace net = boost::asio;

using grpc_client::CallContext;
using grpc_client::CallResult;

// Plain integers, since WriteError takes the code as an int and puts it in the body as it is: 16,
// 2 and 3.
constexpr int kUnauthenticated = static_cast<int>(absl::StatusCode::kUnauthenticated);
constexpr int kUnknown = static_cast<int>(absl::StatusCode::kUnknown);
constexpr int kInvalidArgument = static_cast<int>(absl::StatusCode::kInvalidArgument);

constexpr std::string_view kJson = "application/json";

// absl::string_view can be a type of its own or an alias of the standard one, depending on how
// Abseil is built; going through pointer and length compiles either way. The result borrows the
// characters, so the status they come from must stay alive.
std::string_view View(absl::string_view s) { return {s.data(), s.size()}; }

// The first value of header `name`, "" if absent.
std::string_view FirstHeader(const http::HttpRequest& request, std::string_view name) {
  // The view returned points into the request's headers and is good only as long as they are. A
  // header with an empty value looks the same to callers as no header.
  for (const auto& [key, value] : request.headers) {
    if (text::EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool WantsTrailers(const http::HttpRequest& request) {
  std::string te(FirstHeader(request, "TE"));
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a char
  // above 127 can be.
  for (char& c : te) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return te.find("trailers") != std::string::npos;
}

// Logs each "Content-Type" value that is not a media type (the JSON renderer answers anyway).
void CheckContentTypes(const http::HttpRequest& request, bool first_only) {
  // With `first_only` the loop stops at the first Content-Type header, whether or not it parses;
  // the replies made before a handler runs use that, while a route's handler has every one
  // checked.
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
  grpc_client::Metadata header;
  grpc_client::Metadata trailer;
};

// Response headers for the call's metadata and, if the client takes trailers, their announcement.
void AddMetadata(http::HttpResponse& response, const CallMetadata& md, bool trailers) {
  for (const auto& [key, value] : md.header) {
    response.headers.emplace_back("Grpc-Metadata-" + runtime::CanonicalHeaderKey(key), value);
  }
  // Trailer metadata is dropped for a client that did not ask for trailers. For one that did, the
  // reply is chunked even when there are none to send, since HTTP/1.1 has room for trailers only
  // after a chunked body.
  if (!trailers) return;
  response.chunked = true;
  std::vector<std::string_view> announced;
  for (const auto& [key, value] : md.trailer) {
    std::string name = "Grpc-Trailer-" + runtime::CanonicalHeaderKey(key);
    response.trailers.emplace_back(name, value);
    // A key sent twice gives two trailers but one announcement: keys a, b, a add three trailers
    // and two Trailer headers. `announced` views the keys inside `md`, which do not move during
    // the loop.
    bool seen = false;
    for (std::string_view a : announced) seen = seen || a == key;
    if (seen) continue;
    announced.push_back(key);
    response.headers.emplace_back("Trailer", std::move(name));
  }
}

net::awaitable<void> Send(http::HttpExchange& exchange, http::HttpResponse response) {
  // A failed write is logged and goes no further, so callers continue as if the reply had been
  // sent.
  absl::Status status = co_await exchange.Write(std::move(response));
  if (!status.ok()) logging::Errorf("Failed to write response: %s", std::string(status.message()));
}

// An error reply: the status as a google.rpc.Status body. `md` is null for errors that arise
// before any call.
net::awaitable<void> WriteError(http::HttpExchange& exchange, int code, std::string_view message,
                                const CallMetadata* md) {
  // `message` is a view held across the awaits below, so the caller must keep the string behind it
  // alive until this coroutine is done.
  const http::HttpRequest& request = exchange.request();
  http::HttpResponse response;
  response.status = static_cast<unsigned>(runtime::HTTPStatusFromCode(code));
  response.headers.emplace_back("Content-Type", kJson);
  // An unauthenticated reply carries its message a second time, as the challenge header.
  if (code == kUnauthenticated) {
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
    // Starts from a fresh response, so neither the challenge header nor the call's metadata goes
    // out with it. The body is a literal because rendering is what has just failed; 13 is the gRPC
    // code for an internal error.
    http::HttpResponse fallback;
    fallback.status = 500;
    fallback.headers.emplace_back("Content-Type", kJson);
    fallback.body = R"({"code": 13, "message": "failed to marshal error message"})";
    co_await Send(exchange, std::move(fallback));
    co_return;
  }
  response.body = *std::move(json);

  // Stands in for a null `md` so that AddMetadata needs no null case. It lives in the coroutine's
  // frame, past its last use.
  CallMetadata none;
  if (md == nullptr) {
    logging::Errorf("Request carries no call metadata: error reply for %s %s sent without it",
                    runtime::LogQuote(request.method), runtime::LogQuote(request.target));
    md = &none;
  }
  AddMetadata(response, *md, WantsTrailers(request));
  co_await Send(exchange, std::move(response));
}

net::awaitable<void> WriteError(http::HttpExchange& exchange, const absl::Status& status,
                                const CallMetadata* md) {
  // Not a coroutine: it hands on the other overload's awaitable, whose message still points into
  // `status`. The caller's status must therefore outlive the co_await, as it does when the call is
  // awaited in the same expression.
  return WriteError(exchange, static_cast<int>(status.code()), View(status.message()), md);
}

net::awaitable<void> WriteReply(http::HttpExchange& exchange,
                                absl::StatusOr<std::shared_ptr<const std::string>> json,
                                const CallMetadata& md) {
  if (!json.ok()) {
    logging::Errorf("Marshal error: %s", std::string(json.status().message()));
    co_await WriteError(exchange, kUnknown, View(json.status().message()), &md);
    co_return;
  }
  http::HttpResponse response;
  AddMetadata(response, md, WantsTrailers(exchange.request()));
  response.headers.emplace_back("Content-Type", kJson);
  // The body is the same string that Renderings keeps, shared and not copied; being const, it can
  // serve several replies at once.
  response.shared_body = *std::move(json);
  co_await Send(exchange, std::move(response));
}

// The JSON rendering of a reply of type `type`, made once for each reply's bytes: consecutive
// calls answered with the same bytes share one rendering.
class Renderings {
 public:
  explicit Renderings(const google::protobuf::Descriptor& type) : type_(type) {}

  // As runtime::Transcode.
  absl::StatusOr<std::shared_ptr<const std::string>> Render(const grpc_client::ReplyBytes& wire) {
    // The key is taken from the reply's pieces as they arrived, so a hit costs neither joining nor
    // transcoding them.
    const render_cache::BytesKey key = render_cache::KeyOf(wire.pieces());
    if (std::shared_ptr<const std::string> kept = kept_.Find(key)) return kept;
    std::string joined;
    absl::StatusOr<std::string> json = runtime::Transcode(type_, wire.View(joined));
    if (!json.ok()) {
      // A failure also drops the rendering kept before it and stores nothing, so the same bad
      // bytes are transcoded, and fail, again next time.
      kept_.Clear();
      return json.status();
    }
    auto rendering = std::make_shared<const std::string>(*std::move(json));
    // Shared ownership lets replies still being written hold their rendering after the cache has
    // let go of it.
    kept_.Keep(key, rendering);
    return rendering;
  }

 private:
  const google::protobuf::Descriptor& type_;
  render_cache::RenderCache<std::string> kept_;
};

// Bounds a route's calls in flight. Both ends of the connection build each reply whole in
// memory, so calls beyond what the cores can work on at once only add memory and queue inside
// gRPC; here the extra requests wait in arrival order instead, holding no thread.
class CallSlots {
 public:
  // `slots` must be at least 1: a slot is freed only by a caller that held one, so with 0 each
  // caller would wait for good.
  CallSlots(std::size_t slots, ServeMuxObserver* observer, std::string route)
      : free_(slots), observer_(observer), route_(std::move(route)) {}

  // Resumes on the caller's executor once the caller holds a slot.
  net::awaitable<void> Acquire() {
    // With a slot free the caller neither suspends nor is reported to the observer as waiting.
    if (TryTake()) co_return;
    if (observer_) observer_->Waiting(route_, +1);
    // Takes back the +1 however the coroutine leaves, by resuming, by an exception or by being
    // destroyed, so the observer's count cannot drift.
    struct Waited {
      CallSlots& slots;
      ~Waited() {
        if (slots.observer_) slots.observer_->Waiting(slots.route_, -1);
      }
    } waited{*this};
    co_await net::async_initiate<decltype(net::use_awaitable), void()>(
        [this](auto handler) {
          // AnyInvocable because the handler can be moved but not copied, which std::function
          // would demand.
          absl::AnyInvocable<void()> resume = [handler = std::move(handler)]() mutable {
            // The executor is read in a statement of its own, before the handler is moved from.
            // Posting, not calling, matters because `resume` may run inside another request's
            // Release: the waiter continues on its own executor and not within that call.
            auto executor = net::get_associated_executor(handler);
            net::post(executor, std::move(handler));
          };
          std::unique_lock lock(mu_);
          // Looked at again under the lock: a slot may have been freed since TryTake failed, and a
          // caller that queued then could wait beside a free slot with nobody left to wake it.
          // Testing and queueing under one lock closes that gap.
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
      // `free_` stays as it is when a waiter takes over, so a newcomer's TryTake cannot slip in
      // ahead. With 2 slots held and one caller waiting, the first Release leaves `free_` at 0 and
      // the waiter holds the slot; the second finds no waiter and makes it 1.
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Run after the lock is let go, so `mu_` is not held while the waiter is posted.
    next();
  }

 private:
  bool TryTake() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }

  // Guards `free_` and `waiting_`. Callers wait only while `free_` is 0: Acquire queues only then,
  // and Release adds to it only when the queue is empty.
  std::mutex mu_;
  std::size_t free_;
  std::deque<absl::AnyInvocable<void()>> waiting_;
  // May be null; not owned, so it must outlive the route. It is called without `mu_` held.
  ServeMuxObserver* const observer_;
  const std::string route_;
};

template <class Req>
using Method = net::awaitable<CallResult> (StageWallClient::*)(CallContext&, const Req&);

// A route's handler: one unary call per request. The coroutine runs on the captures of the
// lambda, which the multiplexer keeps for its whole life.
template <class Req, class Rsp>
ServeMux::RouteHandler UnaryHandler(std::shared_ptr<StageWallClient> client,
                                    std::size_t calls_in_flight, ServeMuxObserver* observer,
                                    std::string route, Method<Req> method) {
  // Made once for the route, not for each request: the limit and the kept rendering work only
  // because its requests share them.
  auto slots = std::make_shared<CallSlots>(calls_in_flight, observer, std::move(route));
  auto renderings = std::make_shared<Renderings>(*Rsp::descriptor());
  return
      [client = std::move(client), method, slots = std::move(slots),
       renderings = std::move(renderings)](http::HttpExchange& exchange) -> net::awaitable<void> {
        const http::HttpRequest& request = exchange.request();
        CheckContentTypes(request, /*first_only=*/false);

        std::optional<absl::Duration> timeout;
        // An empty header value counts as no timeout; one that does not parse ends the request
        // before any call is made.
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
            // An empty CallMetadata and not null, which keeps WriteError from logging that the
            // request carries no call metadata.
            co_await WriteError(exchange, metadata.status(), &empty);
          } else {
            co_await WriteError(exchange, metadata.status(), nullptr);
          }
          co_return;
        }

        // Shared, since the disconnect callback below keeps its own reference and may be destroyed
        // later than this coroutine's local variables.
        auto context = std::make_shared<CallContext>();
        for (auto& [key, value] : *metadata) context->AddMetadata(std::move(key), std::move(value));
        // The clock starts here, so reading off the body and waiting for a slot use up the
        // client's time: with a timeout of 2 s and 1.5 s spent in the queue, the call has 0.5 s
        // left.
        if (timeout) context->set_deadline(absl::Now() + *timeout);

        // What the client sent in the body does not reach the server: the call below goes out with
        // a default request.
        co_await exchange.DiscardBody();

        // A client that goes away cancels the call, even one still waiting for its slot (the call
        // then ends as soon as it starts); the reply (499) goes nowhere.
        exchange.WatchDisconnect([context] { context->TryCancel(); });
        co_await slots->Acquire();
        // Created only once Acquire has returned, so it gives back a slot that is really held.
        // `held` makes the early Release below and the destructor count as one; two would raise
        // the route's limit by a slot.
        struct Slot {
          CallSlots& slots;
          bool held = true;
          void Release() {
            if (held) slots.Release();
            held = false;
          }
          ~Slot() { Release(); }
        } slot{*slots};
        // A named local and not a temporary, because the method takes it by reference and the
        // awaitable is awaited in a later statement.
        const Req call_request;
        net::awaitable<CallResult> call = ((*client).*method)(*context, call_request);
        CallResult result = co_await std::move(call);
        exchange.StopWatching();
        // Given back before rendering and writing, so a client that reads slowly does not keep the
        // next request waiting.
        slot.Release();

        CallMetadata md{std::move(result.header), std::move(result.trailer)};
        if (!result.status.ok()) {
          co_await WriteError(exchange, result.status, &md);
          co_return;
        }
        // Rendered straight from the reply's bytes; bytes that are not a message of the reply's
        // type fail the call, as a gRPC client fails it.
        absl::StatusOr<std::shared_ptr<const std::string>> json = renderings->Render(result.reply);
        // Data loss becomes an internal error here. Any other rendering failure falls through to
        // WriteReply, which answers with code Unknown.
        if (!json.ok() && json.status().code() == absl::StatusCode::kDataLoss) {
          const absl::Status failed = absl::InternalError(absl::StrCat(
              "grpc: failed to unmarshal the received message: ", json.status().message()));
          co_await WriteError(exchange, failed, &md);
          co_return;
        }
        // The rendering no longer needs these bytes; freeing them now saves holding both for as
        // long as the write takes.
        result.reply.clear();
        co_await WriteReply(exchange, std::move(json), md);
      };
}

}  // namespace

absl::StatusOr<std::shared_ptr<grpc_client::ClientConn>> Dial(const std::string& target,
                                                              grpc_client::Options options) {
  return grpc_client::Dial(target, options);
}

net::awaitable<CallResult> StageWallClient::Ping(CallContext& context,
                                                 const gulls::stage_wall::PingReq& request) {
  // The path is gRPC's form, "/package.Service/Method", and must match the names in the proto file
  // letter for letter. The request is serialized here, before the awaitable is returned, while
  // `context` is passed on as it is and must outlive the call.
  return conn_->Invoke("/gulls.stage_wall.stageWall/Ping", request.SerializeAsString(), context);
}

net::awaitable<CallResult> StageWallClient::GetDays(CallContext& context,
                                                    const gulls::stage_wall::GetDaysReq& request) {
  return conn_->Invoke("/gulls.stage_wall.stageWall/GetDays", request.SerializeAsString(), context);
}

ServeMux::ServeMux(ServeMuxOptions options) : options_(options) {}

void ServeMux::Handle(runtime::Route route, RouteHandler handler) {
  // The two vectors grow together: Serve uses a route's position in one as the index into the
  // other. Adding a route may move their elements, which would pull routes and handler captures
  // from under running requests, so register before serving.
  routes_.push_back(std::move(route));
  handlers_.push_back(std::move(handler));
}

// Tells the observer the status of the reply it forwards, under the route dispatch found.
class ObservedExchange final : public http::ForwardingExchange {
 public:
  ObservedExchange(http::HttpExchange& inner, ServeMuxObserver& observer)
      : ForwardingExchange(inner), observer_(observer) {}

  // Until this is called the route is empty, so replies to malformed targets and unmatched
  // requests are reported under "".
  void set_route(std::string route) { route_ = std::move(route); }

  net::awaitable<absl::Status> Write(http::HttpResponse response) override {
    // Reported before the write, and so counted even if the write then fails; the status also has
    // to be read before the response is moved away.
    observer_.Answered(route_, response.status);
    return ForwardingExchange::Write(std::move(response));
  }
  net::awaitable<absl::Status> WriteHead(http::HttpResponse head) override {
    observer_.Answered(route_, head.status);
    return ForwardingExchange::WriteHead(std::move(head));
  }

 private:
  ServeMuxObserver& observer_;
  std::string route_;
};

net::awaitable<void> ServeMux::ServeHTTP(http::HttpExchange& exchange) {
  if (options_.observer == nullptr) {
    co_await Serve(exchange, nullptr);
    co_return;
  }
  // Lives in this coroutine's frame for the whole of Serve. It is passed twice: as the exchange to
  // answer on, and as the object to tell the route to.
  ObservedExchange observed(exchange, *options_.observer);
  co_await Serve(observed, &observed);
}

net::awaitable<void> ServeMux::Serve(http::HttpExchange& exchange, ObservedExchange* observed) {
  const http::HttpRequest& request = exchange.request();
  absl::StatusOr<std::string> path = runtime::DecodePath(request.target);
  if (!path.ok()) {
    // Not a valid request target: the HTTP layer's own answer, as for any malformed request.
    http::HttpResponse response;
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

  // The form is checked before the missing route below, so a request with both a bad form and no
  // route is answered with the form error.
  if (dispatch.parse_form) {
    runtime::FormReader body;
    // Chunks go to the reader as they arrive, with no copy of the whole body gathered here.
    co_await exchange.ReadBody([&body](std::string_view chunk) { body.Feed(chunk); });
    absl::Status status = body.Finish();
    if (status.ok()) {
      // The query is looked at only if the body was valid. For the target "/schedule?a=1" the part
      // checked is "a=1"; with no '?' there is nothing to check.
      std::size_t q = request.target.find('?');
      if (q != std::string_view::npos) status = runtime::ValidateForm(request.target.substr(q + 1));
    }
    if (!status.ok()) {
      CheckContentTypes(request, /*first_only=*/true);
      co_await WriteError(exchange, kInvalidArgument, View(status.message()), nullptr);
      co_return;
    }
  }
  if (dispatch.route == nullptr) {
    CheckContentTypes(request, /*first_only=*/true);
    co_await WriteError(exchange, dispatch.status, nullptr);
    co_return;
  }
  // Segments "a" and "b" give "/a/b". The names passed to UnaryHandler at registration are written
  // by hand and must be spelled the same, or the observer's waiting and answered reports for one
  // route fall under two names.
  if (observed != nullptr) observed->set_route("/" + absl::StrJoin(dispatch.route->segments, "/"));
  // `dispatch.route` points into `routes_`, so its distance from the start is the handler's index.
  co_await handlers_[static_cast<std::size_t>(dispatch.route - routes_.data())](exchange);
}

std::shared_ptr<ServeMux> NewServeMux(ServeMuxOptions options) {
  return std::make_shared<ServeMux>(options);
}

absl::Status RegisterStageWallHandler(std::stop_token ctx, ServeMux& mux,
                                      std::shared_ptr<grpc_client::ClientConn> conn) {
  // Checked at registration because StageWallClient uses the connection without looking when a
  // call is made.
  if (!conn) return absl::InvalidArgumentError("stageWall: no client connection");
  return RegisterStageWallHandlerClient(std::move(ctx), mux,
                                        std::make_shared<StageWallClient>(std::move(conn)));
}

absl::Status RegisterStageWallHandlerClient(std::stop_token /*ctx*/, ServeMux& mux,
                                            std::shared_ptr<StageWallClient> client) {
  using namespace gulls::stage_wall;
  // The service is looked up by its short name in the file that declares PingReq, so the two must
  // stay in the same proto file.
  const google::protobuf::ServiceDescriptor* service =
      PingReq::descriptor()->file()->FindServiceByName("stageWall");
  if (service == nullptr) return absl::InternalError("stageWall: no service descriptor");

  absl::StatusOr<runtime::Route> ping = runtime::RouteFor(service->FindMethodByName("Ping"));
  if (!ping.ok()) return ping.status();
  // Each route gets slots of its own, so a backlog on one does not take those of the other; the
  // client is shared.
  mux.Handle(*std::move(ping), UnaryHandler<PingReq, PingRsp>(
                                   client, mux.options().ping_calls_in_flight,
                                   mux.options().observer, "/ping", &StageWallClient::Ping));

  absl::StatusOr<runtime::Route> get_days = runtime::RouteFor(service->FindMethodByName("GetDays"));
  // By now the ping route is registered and stays so: an error from here leaves the mux partly
  // filled.
  if (!get_days.ok()) return get_days.status();
  mux.Handle(*std::move(get_days),
             UnaryHandler<GetDaysReq, GetDaysRsp>(client, mux.options().get_days_calls_in_flight,
                                                  mux.options().observer, "/schedule",
                                                  &StageWallClient::GetDays));
  return absl::OkStatus();
}

}  // namespace stage_wall::gateway
