// One HTTP/2 connection's life on the client's loop: connecting (with gRPC's back-off after a
// failed attempt), the session's set-up, reading and writing, GOAWAY, and loss.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "absl/strings/str_format.h"
#include "internal/gateway/grpc_client/connection.h"

namespace stage_wall::gateway::grpc_client {

namespace {

// Flow-control windows: a reply of the largest accepted size arrives without waiting for a
// WINDOW_UPDATE, and many replies at once share the connection's window.
constexpr int32_t kStreamWindow = 8 << 20;
// Holds eight full stream windows: 8 * 8 MiB = 64 MiB.
constexpr int32_t kConnectionWindow = 64 << 20;
// Request headers may carry what the HTTP side accepts (a 1 MiB header section) and more.
constexpr std::size_t kMaxSendHeaderBlock = 4 << 20;
// Flush stops gathering once this much is queued; the last chunk may carry a batch past it.
constexpr std::size_t kWriteBatch = 256 << 10;
// Bytes read at once: most of a 100-day GetDays reply.
constexpr std::size_t kReadBytes = 128 << 10;
// Metadata the server sends may come in that many frames of 16 KiB (the library's default of 8
// guards servers against floods of them; this peer is our own).
constexpr std::size_t kMaxContinuations = 512;

}  // namespace

// The handlers started here hold t, so the transport outlives its pending operations even when
// current_ has moved on. The deadline may close t while a lookup or connect is still under way, so
// their handlers look at t->closed before anything else.
void ClientConn::Impl::Connect() {
  // A retry stays in kTransientFailure until OnReady.
  if (state_ != State::kTransientFailure) state_ = State::kConnecting;
  attempt_start_ = clock_.Now();
  // Zero, as OnReady leaves it, means a fresh start from the initial back-off. On a retry the
  // timer in AttemptFailed has already set backoff_ and next_attempt_.
  if (backoff_ == clock::Duration::zero()) {
    backoff_ = Duration(options_.initial_backoff);
    next_attempt_ = attempt_start_ + backoff_;
  }
  auto t = std::make_shared<Transport>(*this, loop_, clock_);
  current_ = t;
  // The attempt may use the whole back-off period, but gets at least the minimum: with a minimum
  // of 20 s and a back-off of 1 s it has 20 s, with a back-off of 50 s it has 50 s.
  clock::Duration timeout =
      std::max(Duration(options_.min_connect_timeout), next_attempt_ - attempt_start_);
  t->connect_timer->ExpiresAfter(timeout);
  t->connect_timer->AsyncWait([this, t](const boost::system::error_code& ec) {
    // Cancelling cannot call back a handler that is already queued with success, hence the two
    // flags beside ec.
    if (ec || t->closed || t->ready) return;
    Lost(t, "connection attempt timed out");
  });

  boost::system::error_code ec;
  // An address literal needs no lookup, and localhost is taken as the IPv4 loopback; for other
  // names ec is set and the resolver below takes over.
  net::ip::address address =
      net::ip::make_address(host_ == "localhost" ? std::string("127.0.0.1") : host_, ec);
  if (!ec) {
    unsigned short port = 0;
    std::from_chars(port_.data(), port_.data() + port_.size(), port);
    std::array<tcp::endpoint, 1> endpoints{tcp::endpoint(address, port)};
    net::async_connect(
        t->socket, endpoints,
        [this, t](const boost::system::error_code& e, const tcp::endpoint&) { OnConnect(t, e); });
    return;
  }
  // The handler holds the resolver, because destroying it would cancel the lookup.
  auto resolver = std::make_shared<tcp::resolver>(loop_);
  resolver->async_resolve(
      host_, port_,
      [this, t, resolver](const boost::system::error_code& e, tcp::resolver::results_type results) {
        if (t->closed) return;
        if (e) {
          Lost(t, e.message());
          return;
        }
        net::async_connect(t->socket, results,
                           [this, t](const boost::system::error_code& e2, const tcp::endpoint&) {
                             OnConnect(t, e2);
                           });
      });
}

clock::Duration ClientConn::Impl::Duration(absl::Duration d) {
  return std::chrono::duration_cast<clock::Duration>(absl::ToChronoNanoseconds(d));
}

void ClientConn::Impl::OnConnect(const std::shared_ptr<Transport>& t,
                                 const boost::system::error_code& ec) {
  if (t->closed) return;
  if (ec) {
    Lost(t, ec.message());
    return;
  }
  boost::system::error_code ignored;
  t->socket.set_option(tcp::no_delay(true), ignored);
  // Close lowers open_ only when this flag is set, so an attempt that never connected leaves the
  // count alone.
  t->connected = true;
  opened_.fetch_add(1);
  open_.fetch_add(1);

  // Each step fails only for want of memory; the attempt then fails like a lost connection.
  nghttp2_session_callbacks* callbacks = nullptr;
  // Both pointers start null so that the clean-up below can tell what was created when a step
  // fails.
  nghttp2_option* option = nullptr;
  int rv = nghttp2_session_callbacks_new(&callbacks);
  if (rv == 0) {
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Impl::OnFrameNotSend);
    rv = nghttp2_option_new(&option);
  }
  if (rv == 0) {
    nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    // The session keeps t as a bare pointer for its callbacks; it does not keep the transport
    // alive.
    rv = nghttp2_session_client_new2(&t->session, callbacks, t.get(), option);
  }
  // The session has copied the callbacks and options, so they can go whether or not it was
  // created.
  if (option != nullptr) nghttp2_option_del(option);
  if (callbacks != nullptr) nghttp2_session_callbacks_del(callbacks);

  const std::array<nghttp2_settings_entry, 2> settings = {{
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  }};
  if (rv == 0) {
    rv = nghttp2_submit_settings(t->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  if (rv == 0) {
    // The SETTINGS entry covers streams only; the connection's window (stream 0) has to be raised
    // separately.
    rv = nghttp2_session_set_local_window_size(t->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  }
  if (rv != 0) {
    Lost(t, std::string("HTTP/2 set-up failed: ") + nghttp2_strerror(rv));
    return;
  }
  // The submits above only queue frames; this sends them, after the client preface.
  Flush(t);
  Read(t);
}

void ClientConn::Impl::OnReady(const std::shared_ptr<Transport>& t) {
  t->connect_timer->Cancel();
  if (t != current_) return;
  state_ = State::kReady;
  backoff_ = clock::Duration::zero();
  last_error_ = absl::OkStatus();
}

void ClientConn::Impl::Read(std::shared_ptr<Transport> t) {
  // A lent buffer may still be in use elsewhere, so the next read gets a new one instead of
  // overwriting it.
  if (t->in == nullptr || t->in_lent) {
    t->in = std::make_shared_for_overwrite<uint8_t[]>(kReadBytes);
    t->in_lent = false;
  }
  t->socket.async_read_some(
      net::buffer(t->in.get(), kReadBytes),
      [this, t](const boost::system::error_code& ec, std::size_t n) {
        if (t->closed) return;
        if (ec) {
          Lost(t, ec == net::error::eof ? std::string("connection closed by the server")
                                        : ec.message());
          return;
        }
        t->in_recv = true;
        ssize_t rv = nghttp2_session_mem_recv(t->session, t->in.get(), n);
        t->in_recv = false;
        if (rv < 0) {
          Lost(t, std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(rv)));
          return;
        }
        // Readiness is handled before GOAWAY: if one read brings both, OnReady still clears the
        // back-off, and OnGoaway can then reconnect from a fresh start.
        if (t->became_ready) {
          t->became_ready = false;
          OnReady(t);
        }
        if (t->goaway && !t->goaway_handled) OnGoaway(t);
        Flush(t);
        Pump();
        // Flush or Pump may have lost the connection.
        if (!t->closed) Read(t);
      });
}

// Takes t out of use as the current connection but leaves it open for the streams it still has.
// The argument must not be current_ itself, since it is used after current_ is reset.
void ClientConn::Impl::OnGoaway(const std::shared_ptr<Transport>& t) {
  t->goaway_handled = true;
  if (t == current_) {
    current_.reset();
    draining_.push_back(t);
    state_ = State::kIdle;
    if (!waiting_.empty()) Connect();
  }
}

void ClientConn::Impl::Flush(const std::shared_ptr<Transport>& t) {
  // One write at a time: the pending write points into t->out, which must not change until it
  // completes.
  if (t->writing || t->closed || t->session == nullptr) return;
  while (t->out.size() < kWriteBatch) {
    const uint8_t* data;
    // The bytes stay valid only until the next call, so they are copied out.
    ssize_t n = nghttp2_session_mem_send(t->session, &data);
    if (n < 0) {
      Lost(t, std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) break;
    t->out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (t->out.empty()) {
    // With nothing to read or write the session is over, for example when the last stream ends
    // after a GOAWAY.
    if (!nghttp2_session_want_read(t->session) && !nghttp2_session_want_write(t->session)) {
      Lost(t, "connection closed");
    }
    return;
  }
  t->writing = true;
  net::async_write(t->socket, net::buffer(t->out),
                   [this, t](const boost::system::error_code& ec, std::size_t) {
                     t->writing = false;
                     t->out.clear();
                     if (t->closed) return;
                     if (ec) {
                       Lost(t, ec.message());
                       return;
                     }
                     // Sends what the batch limit held back and what was queued during the write.
                     Flush(t);
                   });
}

void ClientConn::Impl::Close(Transport& t) {
  // Set first; closing the socket aborts pending operations, whose handlers then see the flag and
  // return.
  t.closed = true;
  if (t.connected) open_.fetch_sub(1);
  t.connected = false;
  boost::system::error_code ignored;
  t.connect_timer->Cancel();
  t.socket.shutdown(tcp::socket::shutdown_both, ignored);
  t.socket.close(ignored);
}

void ClientConn::Impl::Lost(const std::shared_ptr<Transport>& t, std::string reason) {
  // Read, write and timer handlers may each report the same loss; the first one counts.
  if (t->closed) return;
  Close(*t);
  absl::Status status =
      absl::UnavailableError(absl::StrFormat("connection to %s: %s", target_, reason));
  // Moved out first, so the loop does not walk a container that finishing a call could change.
  auto streams = std::move(t->streams);
  t->streams.clear();
  for (auto& [id, call] : streams) {
    Finish(*call, status);
  }
  std::erase(draining_, t);
  // The loss of a draining connection leaves the state and the current connection untouched.
  if (t != current_) return;
  current_.reset();
  if (!t->ready) {
    AttemptFailed(
        absl::UnavailableError(absl::StrFormat("failed to connect to %s: %s", target_, reason)));
    return;
  }
  // A connection that had been ready is replaced at once, without back-off, if calls are waiting.
  state_ = State::kIdle;
  if (!waiting_.empty()) Connect();
}

void ClientConn::Impl::AttemptFailed(absl::Status status) {
  state_ = State::kTransientFailure;
  last_error_ = status;
  // Waiting calls fail now instead of staying queued for the next attempt.
  std::deque<std::shared_ptr<CallState>> waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& call : waiting) {
    Finish(*call, status);
  }
  // The wait runs from the start of the attempt, not its failure: with a 1 s back-off, a refusal
  // after 0.1 s waits 0.9 s more. If the time has passed, the retry follows immediately.
  backoff_timer_->ExpiresAt(next_attempt_);
  backoff_timer_->AsyncWait([this](const boost::system::error_code& ec) {
    if (ec || state_ != State::kTransientFailure) return;
    const double grown =
        std::min(std::chrono::duration<double>(backoff_).count() * options_.backoff_multiplier,
                 absl::ToDoubleSeconds(options_.max_backoff));
    // Stored without jitter, so the random part does not build up over the retries.
    backoff_ = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(grown));
    std::uniform_real_distribution<double> jitter(-options_.backoff_jitter,
                                                  options_.backoff_jitter);
    // With a back-off of 1 s, multiplier 1.6 and jitter 0.2, grown is 1.6 s and the next attempt
    // is due 1.28 to 1.92 s from now. Jitter comes after the cap, so the wait can exceed
    // max_backoff.
    next_attempt_ = clock_.Now() + std::chrono::duration_cast<clock::Duration>(
                                       std::chrono::duration<double>(grown * (1 + jitter(rng_))));
    Connect();
  });
}

}  // namespace stage_wall::gateway::grpc_client
