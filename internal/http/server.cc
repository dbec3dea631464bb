// The HTTP server itself: the listening socket, the accept loop that deals connections out to the
// event loops, the cap on open connections, the threads that run the loops, and shutdown.
#include "internal/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <thread>

#include "absl/strings/str_format.h"
#include "internal/http/limits.h"
#include "internal/http/session.h"
#include "internal/net/listener.h"

namespace stage_wall::http {
namespace {

// Runs `loop` until it has no more work. A handler that throws (a failed allocation, a library
// fault outside any session's own code) loses only the operation it was part of; the loop goes on
// with the others.
void Run(asio::io_context& loop, HttpServerLimits& limits) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      limits.Fault("an event handler failed (its loop goes on)");
    }
  }
}

// Waits on `timer` from a coroutine; the timer's handler runs on the coroutine's executor.
asio::awaitable<void> Pause(clock::Timer& timer, clock::Duration d) {
  timer.ExpiresAfter(d);
  beast::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(beast::error_code)>(
      [&timer](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        timer.AsyncWait([shared](const beast::error_code& error) { (*shared)(error); });
      },
      token);
}

}  // namespace

struct HttpServer::Listener {
  explicit Listener(asio::io_context& ioc) : loop(ioc.get_executor()), acceptor(loop) {}
  asio::io_context::executor_type loop;
  tcp::acceptor acceptor;
};

HttpServer::HttpServer(std::string address, HttpHandler& handler, HttpServerOptions options)
    : address_(std::move(address)),
      handler_(handler),
      options_(options),
      loops_(static_cast<std::size_t>(std::max(1, options.threads))) {
  for (auto& loop : loops_) loop = std::make_unique<asio::io_context>(1);
  limits_ = std::make_unique<HttpServerLimits>(*options_.clock, loops_[0]->get_executor(), address_,
                                               options_);
}

HttpServer::~HttpServer() = default;

absl::Status HttpServer::ListenAndServe() {
  if (absl::Status status = Listen(); !status.ok()) return status;
  return Serve();
}

absl::Status HttpServer::Listen() {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    std::string why = ec.message();
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return absl::UnavailableError(absl::StrFormat("listen tcp %s: %s: %s", address_, op, why));
  };
  std::size_t colon = address_.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp %s: address %s: missing port in address", address_, address_));
  }
  std::string host = address_.substr(0, colon);
  std::string port_text = address_.substr(colon + 1);
  unsigned port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (err != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return absl::InvalidArgumentError(
        absl::StrFormat("listen tcp %s: unknown port %s", address_, port_text));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  listener_ = std::make_unique<Listener>(*loops_[0]);
  tcp::acceptor& acceptor = listener_->acceptor;
  beast::error_code ec;
  net::Opened opened;
  if (host.empty()) {
    opened = net::ListenEverywhere(static_cast<uint16_t>(port));
  } else {
    asio::ip::address address =
        asio::ip::make_address(host == "localhost" ? std::string("127.0.0.1") : host, ec);
    if (ec) {
      return absl::InvalidArgumentError(
          absl::StrFormat("listen tcp %s: invalid host %s", address_, host));
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    opened = net::ListenOn(*endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  }
  if (opened.fd < 0) {
    return fail(opened.step, beast::error_code(opened.error, boost::system::system_category()));
  }
  acceptor.assign(opened.family == AF_INET6 ? tcp::v6() : tcp::v4(), opened.fd, ec);
  if (ec) {
    ::close(opened.fd);
    return fail("socket", ec);
  }
  port_ = acceptor.local_endpoint(ec).port();
  return absl::OkStatus();
}

asio::awaitable<void> HttpServer::Accept() {
  tcp::acceptor& acceptor = listener_->acceptor;
  const std::unique_ptr<clock::Timer> pause = options_.clock->NewTimer(listener_->loop);
  for (;;) {
    tcp::socket socket(NextLoop());
    beast::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory, or an aborted handshake: wait a little and go on.
      co_await Pause(*pause, std::chrono::milliseconds(50));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    Start(std::move(socket));
  }
}

asio::io_context& HttpServer::NextLoop() {
  return *loops_[next_loop_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void HttpServer::Start(tcp::socket socket) {
  bool full;
  {
    std::lock_guard lock(sessions_mu_);
    full = sessions_.size() >= options_.max_connections && !shut_down_;
  }
  if (full) {
    // Closed at once rather than left in the listen queue, where it would wait unanswered.
    limits_->connections.Refused();
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), *this);
  bool closing;
  {
    std::lock_guard lock(sessions_mu_);
    closing = shut_down_;
    sessions_.emplace(session.get(), session);
  }
  if (closing) asio::post(session->executor(), [session] { session->Close(); });
  asio::co_spawn(session->executor(), Session::Run(session), asio::detached);
}

void HttpServer::Forget(Session* session) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(session);
}

absl::Status HttpServer::Serve() {
  if (!listener_ || !listener_->acceptor.is_open()) {
    return absl::FailedPreconditionError("http: Serve called without a listening socket");
  }
  {
    std::lock_guard lock(sessions_mu_);
    if (!shut_down_) {
      // A loop without connections must not end: it may be handed one later.
      for (auto& loop : loops_) keep_.push_back(asio::make_work_guard(*loop));
    }
  }
  asio::co_spawn(listener_->loop, Accept(), asio::detached);
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < loops_.size(); ++i)
    pool.emplace_back([this, i] { Run(*loops_[i], *limits_); });
  Run(*loops_[0], *limits_);
  pool.clear();
  return absl::CancelledError("http: Server closed");
}

void HttpServer::Shutdown() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessions_mu_);
    shut_down_ = true;
    keep_.clear();
    for (auto& [raw, weak] : sessions_) {
      if (std::shared_ptr<Session> session = weak.lock()) open.push_back(std::move(session));
    }
  }
  limits_->Stop();
  if (listener_) {
    asio::post(listener_->loop, [this] {
      beast::error_code ec;
      listener_->acceptor.close(ec);
    });
  }
  // Outside the lock: the last reference to a session may go here, and its destructor locks.
  for (auto& session : open) {
    asio::post(session->executor(), [session] { session->Close(); });
  }
}

}  // namespace stage_wall::http
