/*
 * Makes unary gRPC calls over HTTP/2: nghttp2 does the framing, and one Boost.Asio loop on a
 * thread of its own does the socket work. Invoke frames the request and Await queues it under a
 * mutex; on the loop, Drain and Begin put it in line, and Pump submits it once the current
 * connection is ready and has a free stream. The nghttp2 callbacks gather the reply into the
 * CallState until Finish settles it, and Deliver posts the result to the caller's executor.
 * Connections, waiting calls and back-off belong to the loop thread and so carry no lock; other
 * threads reach them through the incoming queue, posted handlers and atomics. A context's metadata
 * and deadline must be set before Invoke.
 */
#include "internal/gateway/grpc_client/client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "absl/container/inlined_vector.h"
#include "absl/functional/any_invocable.h"
#include "absl/strings/str_format.h"
#include "internal/gateway/grpc_client/protocol.h"

namespace stage_wall::gateway::grpc_client {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Flow-control windows: a reply of the largest accepted size arrives without waiting for a
// WINDOW_UPDATE, and many replies at once share the connection's window.
constexpr int32_t kStreamWindow = 8 << 20;
// 64 MiB against 8 MiB per stream, so eight streams can fill their windows before the connection's
// own window holds them back.
constexpr int32_t kConnectionWindow = 64 << 20;
// Request headers may carry what the HTTP side accepts (a 1 MiB header section) and more.
constexpr std::size_t kMaxSendHeaderBlock = 4 << 20;
// A threshold rather than a cap: Flush tests it before it appends the next piece, so the buffer
// may end up larger by one piece.
constexpr std::size_t kWriteBatch = 256 << 10;
// Metadata the server sends may come in that many frames of 16 KiB (the library's default of 8
// guards servers against floods of them; this peer is our own).
constexpr std::size_t kMaxContinuations = 512;

// Accepts the bytes 0x20 to 0x7E, so a tab or a UTF-8 byte fails. An empty value passes.
bool IsPrintable(std::string_view v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Keys with this suffix carry raw bytes: they skip the printable check, are encoded in Submit and
// are decoded again when a reply's header block is read. The bare key "-bin" counts too.
bool IsBinaryKey(std::string_view key) {
  return key.size() >= 4 && key.substr(key.size() - 4) == "-bin";
}

// The checks a gRPC client makes before it sends metadata.
absl::Status CheckMetadata(const Metadata& md) {
  // Keys get a pass of their own, so an empty key is reported even when an earlier entry has a bad
  // value.
  for (const auto& [key, value] : md) {
    if (key.empty()) return absl::InternalError("there is an empty key in the header");
  }
  for (const auto& [key, value] : md) {
    if (!IsBinaryKey(key) && !IsPrintable(value)) {
      // The key is quoted with its quotes and backslashes escaped, so a"b appears in the message
      // as "a\"b".
      std::string quoted = "\"";
      for (char c : key) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
      }
      quoted.push_back('"');
      return absl::InternalError(absl::StrFormat(
          "header key %s contains value with non-printable ASCII characters", quoted));
    }
  }
  return absl::OkStatus();
}

// The result borrows both strings. nghttp2 copies them during the submit call because no NO_COPY
// flag is set, so they must stay alive and unmoved until then. The casts are there because
// nghttp2_nv has non-const pointers.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One call. The caller's thread sets the request fields before Start; after that every field but
// the atomics belongs to the connection's loop until the result is handed back.
struct CallState : std::enable_shared_from_this<CallState> {
  Metadata metadata;
  std::optional<absl::Time> deadline;
  // Set by TryCancel from whatever thread calls it, and read by Begin for a call that is cancelled
  // before the loop has taken it up.
  std::atomic<bool> cancelled = false;
  std::atomic<ClientConn::Impl*> conn = nullptr;

  std::string path;
  std::string request;  // framed: flag, length, message
  net::any_io_executor executor;
  // Keeps the caller's executor from running out of work while the call is away on the
  // connection's loop; without it the caller's io_context could stop before the result is posted.
  std::optional<net::executor_work_guard<net::any_io_executor>> work;
  absl::AnyInvocable<void(CallResult)> done;

  // On the loop.
  bool begun = false;
  // Set once, by Finish. Whatever comes later for the call, be it a timer, a cancel or a frame,
  // tests it and does nothing.
  bool finished = false;
  bool retried = false;
  CallResult result;
  // Set while the call has a stream on that connection. OnStreamClose clears it along with
  // stream_id, so that Stop does not reset a stream that is gone.
  struct Transport* transport = nullptr;
  int32_t stream_id = -1;
  std::size_t sent = 0;  // bytes of `request` handed to the session
  std::unique_ptr<net::steady_timer> timer;
  std::shared_ptr<CallState> next_done;  // the next call handed back in the same batch

  // Reply parsing.
  std::vector<std::pair<std::string, std::string>> block;  // fields of the current HEADERS
  // Tells the reply's first header block from its trailers. Informational 1xx blocks leave it
  // false.
  bool got_headers = false;
  bool received = false;  // anything at all for this stream
  std::string encoding;
  // The five bytes before a message: a flag and a big-endian length. They are gathered here
  // because DATA chunks may split them anywhere.
  std::array<uint8_t, 5> prefix{};
  std::size_t prefix_len = 0;
  std::size_t message_left = 0;
  bool in_message = false;
  bool have_message = false;
};

// Finished calls of one event loop, chained in the order they finished: run, it hands each its
// result; dropped unrun (the loop shut down), it lets them go one by one.
struct DoneBatch {
  std::shared_ptr<CallState> head;

  explicit DoneBatch(std::shared_ptr<CallState> first) : head(std::move(first)) {}
  DoneBatch(DoneBatch&&) = default;
  // Unlinking in a loop keeps the stack flat. Left to the default, each call's destructor would
  // release the next one through next_done, one level deeper per call.
  ~DoneBatch() {
    while (head) head = std::move(head->next_done);
  }

  void operator()() {
    while (head) {
      std::shared_ptr<CallState> call = std::move(head);
      // The link is taken before the callback runs, so the rest of the chain no longer depends on
      // this call.
      head = std::move(call->next_done);
      auto done = std::move(call->done);
      // Moved to a local so that the guard is released at the end of this turn, after the result
      // has been handed over, and not while the caller is still waiting.
      auto work = std::move(call->work);
      done(std::move(call->result));
    }
  }
};

// One HTTP/2 connection. Lives on the loop; the client keeps the current one and those that
// drain after GOAWAY.
struct Transport : std::enable_shared_from_this<Transport> {
  // Shared ownership keeps the object, its socket and its buffers alive while an asynchronous
  // operation is pending: each handler holds a reference, even after the client has dropped its
  // own.
  Transport(ClientConn::Impl& owner, net::io_context& loop)
      : impl(owner), socket(loop), connect_timer(loop) {}
  ~Transport() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  ClientConn::Impl& impl;
  tcp::socket socket;
  net::steady_timer connect_timer;
  nghttp2_session* session = nullptr;
  // Holds the strong references behind the raw CallState pointers given to nghttp2 as stream data
  // and body source. An entry stays until OnStreamClose or Lost, even when its call has already
  // finished.
  std::unordered_map<int32_t, std::shared_ptr<CallState>> streams;
  bool ready = false;  // the server's SETTINGS arrived
  // Raised inside the receive callback and acted on by Read afterwards, so that OnReady runs
  // outside nghttp2. goaway and goaway_handled work as a similar pair.
  bool became_ready = false;
  bool goaway = false;
  bool goaway_handled = false;
  bool closed = false;
  bool connected = false;
  bool writing = false;
  bool in_recv = false;  // inside nghttp2_session_mem_recv: no sending from callbacks
  std::string out;
  std::array<uint8_t, 64 << 10> in;
};

class ClientConn::Impl {
 public:
  // Relies on Dial having checked that the target has a colon. Splitting at the last one keeps
  // IPv6 literals whole: "[::1]:8080" gives host "[::1]" and port "8080", and the brackets are
  // then stripped to leave "::1".
  Impl(std::string target, Options options)
      : target_(std::move(target)),
        options_(options),
        work_(net::make_work_guard(loop_)),
        idle_timer_(loop_),
        backoff_timer_(loop_),
        rng_(std::random_device{}()) {
    std::size_t colon = target_.rfind(':');
    host_ = target_.substr(0, colon);
    port_ = target_.substr(colon + 1);
    if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
      host_ = host_.substr(1, host_.size() - 2);
    }
    // Started in the constructor's body, when the members that the loop's handlers use already
    // exist.
    thread_ = std::thread([this] { loop_.run(); });
  }

  ~Impl() {
    // Shutdown has to run on the loop, which owns the state it clears. Dropping the work guard
    // then lets run() return once no handler is left, and the join makes sure none of them touches
    // a destroyed member. The destructor must not run on the loop's thread, which cannot join
    // itself.
    net::post(loop_, [this] { Shutdown(); });
    work_.reset();
    thread_.join();
  }

  // Any thread.
  void Start(std::shared_ptr<CallState> call) {
    // Stored before the call is queued, which closes the race with TryCancel, which sets its flag
    // first and then reads this pointer. If it still reads null, Begin comes later and sees the
    // flag.
    call->conn.store(this);
    bool post;
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(std::move(call));
      // One posted Drain serves all the calls that arrive before it runs, so a burst from many
      // threads costs a single wake-up of the loop.
      post = !drain_posted_;
      drain_posted_ = true;
    }
    if (post) net::post(loop_, [this] { Drain(); });
  }

  // Any thread.
  void Cancel(std::shared_ptr<CallState> call) {
    net::post(loop_, [this, call = std::move(call)] {
      // A call that has not begun is left alone, since Begin will settle it. One that has finished
      // keeps the result it has.
      if (!call->begun || call->finished) return;  // Drain sees the flag
      Stop(*call, absl::CancelledError("Cancelled"));
    });
  }

  // nghttp2 callbacks.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                      void* user_data);
  static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data);
  static int OnDataChunk(nghttp2_session* session, uint8_t flags, int32_t stream_id,
                         const uint8_t* data, size_t len, void* user_data);
  static int OnStreamClose(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                           void* user_data);
  static int OnFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame, int lib_error,
                            void* user_data);
  static ssize_t ReadRequest(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                             size_t length, uint32_t* data_flags, nghttp2_data_source* source,
                             void* user_data);

 private:
  enum class State { kIdle, kConnecting, kReady, kTransientFailure };

  void Drain() {
    std::vector<std::shared_ptr<CallState>> calls;
    {
      // The swap and the reset of the flag share one lock: a call queued after the swap finds the
      // flag down and posts another Drain. Were the flag lowered apart from the swap, a call could
      // be queued with nobody coming for it.
      std::lock_guard lock(mu_);
      calls.swap(incoming_);
      drain_posted_ = false;
    }
    // Calls are all placed in line before the one Pump, so their request frames can go out
    // together in one write.
    for (auto& call : calls) Begin(std::move(call));
    Pump();
  }

  void Begin(std::shared_ptr<CallState> call) {
    call->begun = true;
    // Counted before the early exits below, because Finish takes one off for every call it
    // settles.
    ++active_calls_;
    if (call->cancelled.load()) {
      Finish(*call, absl::CancelledError("Cancelled"));
      return;
    }
    if (call->deadline) {
      absl::Duration left = *call->deadline - absl::Now();
      if (left <= absl::ZeroDuration()) {
        Finish(*call, absl::DeadlineExceededError("Deadline Exceeded"));
        return;
      }
      call->timer = std::make_unique<net::steady_timer>(loop_);
      call->timer->expires_after(absl::ToChronoNanoseconds(left));
      call->timer->async_wait(
          [this, weak = std::weak_ptr<CallState>(call)](const boost::system::error_code& ec) {
            std::shared_ptr<CallState> c = weak.lock();
            if (ec || !c || c->finished) return;
            Stop(*c, absl::DeadlineExceededError("Deadline Exceeded"));
          });
    }
    switch (state_) {
      case State::kTransientFailure:
        // Calls fail at once with the last connection error during back-off instead of queueing
        // for the next attempt.
        Finish(*call, last_error_);
        return;
      case State::kIdle:
        waiting_.push_back(std::move(call));
        Connect();
        return;
      case State::kConnecting:
      case State::kReady:
        waiting_.push_back(std::move(call));
        return;
    }
  }

  // Starts the waiting calls that the current connection has room for.
  void Pump() {
    std::shared_ptr<Transport> t = current_;
    if (!t || !t->ready || t->goaway || t->closed) return;
    // The server's limit is compared with the size of `streams`, which still counts calls that
    // were stopped here but whose streams nghttp2 has not closed yet. With a limit of 100 and 98
    // entries, two waiting calls are started and the rest stay queued in order.
    const uint32_t max =
        nghttp2_session_get_remote_settings(t->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    bool submitted = false;
    while (!waiting_.empty() && t->streams.size() < max && !t->goaway) {
      std::shared_ptr<CallState> call = std::move(waiting_.front());
      waiting_.pop_front();
      // A deadline or a cancel settles a waiting call without taking it out of the queue; it is
      // dropped here.
      if (call->finished) continue;
      Submit(*t, std::move(call));
      submitted = true;
    }
    if (submitted) Flush(t);
  }

  void Submit(Transport& t, std::shared_ptr<CallState> call) {
    absl::InlinedVector<nghttp2_nv, 16> nva;
    nva.reserve(7 + call->metadata.size());
    // HTTP/2 requires the pseudo-header fields, those with a colon, to come before the regular
    // ones. gRPC requires "te: trailers".
    nva.push_back(Field(":method", "POST"));
    nva.push_back(Field(":scheme", "http"));
    nva.push_back(Field(":path", call->path));
    nva.push_back(Field(":authority", target_));
    nva.push_back(Field("te", "trailers"));
    nva.push_back(Field("content-type", "application/grpc"));
    // Declared outside the branch because nva points into it until the request is submitted.
    std::string timeout;
    if (call->deadline) {
      // The time left is worked out here rather than in Invoke, so the time spent waiting for a
      // connection or a stream is taken off what the server is told.
      timeout = EncodeTimeout(*call->deadline - absl::Now());
      nva.push_back(Field("grpc-timeout", timeout));
    }
    // The encoded values stay where they are while nva points into them.
    std::vector<std::string> encoded;
    // Reserving for each binary key rules out a reallocation, which would move short strings whose
    // characters sit inside the string object. Forbidden keys may be counted too; that just leaves
    // spare room.
    encoded.reserve(static_cast<std::size_t>(
        std::count_if(call->metadata.begin(), call->metadata.end(),
                      [](const auto& kv) { return IsBinaryKey(kv.first); })));
    for (const auto& [key, value] : call->metadata) {
      if (ForbiddenInRequest(key, value)) continue;
      if (IsBinaryKey(key)) {
        encoded.push_back(EncodeBinaryHeader(value));
        nva.push_back(Field(key, encoded.back()));
      } else {
        nva.push_back(Field(key, value));
      }
    }
    nghttp2_data_provider body;
    body.source.ptr = call.get();
    body.read_callback = &Impl::ReadRequest;
    // Reading starts from scratch because a call refused by the server comes through here a second
    // time, with the same request bytes and perhaps on another connection.
    call->sent = 0;
    call->got_headers = call->received = call->in_message = call->have_message = false;
    call->prefix_len = 0;
    call->block.clear();
    int32_t id =
        nghttp2_submit_request(t.session, nullptr, nva.data(), nva.size(), &body, call.get());
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // This connection has used up its stream identifiers: it drains like one told GOAWAY, and
      // the call waits for the next connection.
      waiting_.push_front(std::move(call));
      // Goes to the front of the line, so it keeps its turn. Setting goaway ends Pump's loop, and
      // calling OnGoaway directly marks it handled, so Read does not handle it again.
      nghttp2_submit_goaway(t.session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
      t.goaway = true;
      if (std::shared_ptr<Transport> self = t.weak_from_this().lock()) OnGoaway(self);
      return;
    }
    if (id < 0) {
      Finish(*call, absl::InternalError(absl::StrFormat("grpc: failed to start the call: %s",
                                                        nghttp2_strerror(id))));
      return;
    }
    call->transport = &t;
    call->stream_id = id;
    // From here the map's reference keeps the call alive for the raw pointers passed to nghttp2
    // above.
    t.streams.emplace(id, std::move(call));
  }

  // Ends a call that is still running on our side: CANCELLED, a deadline, or a reply refused.
  void Stop(CallState& call, absl::Status status) {
    // The call is still valid after this line: Finish stores a reference in keep_, and delivery
    // happens in a later handler. RST_STREAM is then queued so that the server can stop working on
    // the reply.
    Finish(call, std::move(status));
    Transport* t = call.transport;
    if (t == nullptr || t->closed || call.stream_id < 0) return;
    nghttp2_submit_rst_stream(t->session, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
    // Inside the session's callbacks the read handler sends it once the input is processed.
    if (t->in_recv) return;
    if (std::shared_ptr<Transport> self = t->weak_from_this().lock()) Flush(self);
  }

  // Settles a call exactly once: the first result stands and later ones are ignored. A failed call
  // loses whatever part of the reply had arrived, so a caller never sees half a message. The
  // result is not handed over here but put in keep_, which lets one Deliver serve many calls.
  void Finish(CallState& call, absl::Status status) {
    if (call.finished) return;
    call.finished = true;
    call.result.status = std::move(status);
    if (!call.result.status.ok()) call.result.reply.clear();
    call.timer.reset();
    keep_.push_back(call.shared_from_this());
    if (--active_calls_ == 0) ArmIdle();
    if (!deliver_posted_) {
      deliver_posted_ = true;
      net::post(loop_, [this] { Deliver(); });
    }
  }

  // Hands finished calls back, one post per event loop.
  void Deliver() {
    deliver_posted_ = false;
    struct Group {
      net::any_io_executor executor;
      DoneBatch batch;
      CallState* tail;
    };
    absl::InlinedVector<Group, 8> groups;
    // Calls that share an executor are linked through next_done into one batch. With calls A, B
    // and C, where A and C have the same executor, two posts go out: one carrying A then C, the
    // other B.
    for (auto& call : keep_) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const Group& g) { return g.executor == call->executor; });
      // Taken before the move below; `tail` needs the plain pointer, while the chain owns the
      // call.
      CallState* raw = call.get();
      if (it == groups.end()) {
        groups.push_back(Group{call->executor, DoneBatch{std::move(call)}, raw});
      } else {
        it->tail->next_done = std::move(call);
        it->tail = raw;
      }
    }
    keep_.clear();
    for (Group& g : groups) net::post(g.executor, std::move(g.batch));
  }

  // The connection closes once no call has run for the idle time.
  void ArmIdle() {
    idle_since_ = Clock::now();
    // A wait already under way is not moved, which spares a timer update each time the client
    // falls idle. WaitIdle sorts out the difference when it fires.
    if (!idle_armed_) WaitIdle(idle_since_ + Duration(options_.idle_timeout));
  }

  void WaitIdle(Clock::time_point due) {
    idle_armed_ = true;
    idle_timer_.expires_at(due);
    idle_timer_.async_wait([this](const boost::system::error_code& ec) {
      idle_armed_ = false;
      if (ec || active_calls_ > 0) return;  // re-armed when the last call ends
      // The due time is computed afresh from the latest idle moment. With a timeout of 30 minutes,
      // armed at minute 0 and idle anew since minute 10, the timer fires at 30, finds 40 due and
      // waits ten minutes more.
      const Clock::time_point due = idle_since_ + Duration(options_.idle_timeout);
      if (Clock::now() < due) {
        WaitIdle(due);
        return;
      }
      GoIdle();
    });
  }

  void GoIdle() {
    backoff_timer_.cancel();
    state_ = State::kIdle;
    // The move leaves current_ empty, so a later call starts a new connection. A ready session
    // says GOAWAY first and is closed by Flush when it has nothing left to do; one still
    // connecting is closed straight away.
    if (std::shared_ptr<Transport> t = std::move(current_)) {
      if (t->session != nullptr && t->ready) {
        nghttp2_session_terminate_session(t->session, NGHTTP2_NO_ERROR);
        Flush(t);
      } else {
        Close(*t);
      }
    }
  }

  void Connect() {
    // An attempt made after a failure keeps the failure state until it succeeds, so calls arriving
    // meanwhile still fail at once.
    if (state_ != State::kTransientFailure) state_ = State::kConnecting;
    attempt_start_ = Clock::now();
    // Zero marks a fresh start, either the first attempt or one after a good connection. Otherwise
    // the back-off handler has already set both values.
    if (backoff_ == Clock::duration::zero()) {
      backoff_ = Duration(options_.initial_backoff);
      next_attempt_ = attempt_start_ + backoff_;
    }
    auto t = std::make_shared<Transport>(*this, loop_);
    current_ = t;
    Clock::duration timeout =
        std::max(Duration(options_.min_connect_timeout), next_attempt_ - attempt_start_);
    t->connect_timer.expires_after(timeout);
    t->connect_timer.async_wait([this, t](const boost::system::error_code& ec) {
      // The limit runs until the server's SETTINGS arrive, not just until TCP connects, so a peer
      // that accepts and then stays silent counts as a failed attempt.
      if (ec || t->closed || t->ready) return;
      Lost(t, "connection attempt timed out");
    });

    boost::system::error_code ec;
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
    auto resolver = std::make_shared<tcp::resolver>(loop_);
    resolver->async_resolve(host_, port_,
                            [this, t, resolver](const boost::system::error_code& e,
                                                tcp::resolver::results_type results) {
                              // The timeout may have closed this attempt while the name was being
                              // looked up; connecting now would reopen a socket already given up.
                              if (t->closed) return;
                              if (e) {
                                Lost(t, e.message());
                                return;
                              }
                              net::async_connect(
                                  t->socket, results,
                                  [this, t](const boost::system::error_code& e2,
                                            const tcp::endpoint&) { OnConnect(t, e2); });
                            });
  }

  static Clock::duration Duration(absl::Duration d) {
    return std::chrono::duration_cast<Clock::duration>(absl::ToChronoNanoseconds(d));
  }

  void OnConnect(const std::shared_ptr<Transport>& t, const boost::system::error_code& ec) {
    if (t->closed) return;
    if (ec) {
      Lost(t, ec.message());
      return;
    }
    boost::system::error_code ignored;
    t->socket.set_option(tcp::no_delay(true), ignored);
    // Pairs with Close, which lowers the open count just for transports that got this far, and
    // only once.
    t->connected = true;
    opened_.fetch_add(1);
    open_.fetch_add(1);

    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Impl::OnFrameNotSend);
    nghttp2_option* option;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, kMaxSendHeaderBlock);
    nghttp2_option_set_max_continuations(option, kMaxContinuations);
    // The session copies the callbacks and options, so both can be deleted right after. The
    // transport is passed as a raw pointer: it owns the session and therefore outlives it.
    nghttp2_session_client_new2(&t->session, callbacks, t.get(), option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);

    const std::array<nghttp2_settings_entry, 2> settings = {{
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
    }};
    nghttp2_submit_settings(t->session, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    // The SETTINGS entry above sets the window of streams alone; HTTP/2 enlarges the connection's
    // window by WINDOW_UPDATE, which this call queues.
    nghttp2_session_set_local_window_size(t->session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    Flush(t);
    Read(t);
  }

  void OnReady(const std::shared_ptr<Transport>& t) {
    t->connect_timer.cancel();
    if (t != current_) return;
    state_ = State::kReady;
    // A connection that became ready ends the back-off, so the next failure starts again from the
    // initial pause.
    backoff_ = Clock::duration::zero();
    last_error_ = absl::OkStatus();
  }

  void Read(std::shared_ptr<Transport> t) {
    t->socket.async_read_some(
        net::buffer(t->in), [this, t](const boost::system::error_code& ec, std::size_t n) {
          if (t->closed) return;
          if (ec) {
            Lost(t, ec == net::error::eof ? std::string("connection closed by the server")
                                          : ec.message());
            return;
          }
          // Tells Stop not to send while nghttp2 is working through the input. What the callbacks
          // queue is sent by the Flush below.
          t->in_recv = true;
          ssize_t rv = nghttp2_session_mem_recv(t->session, t->in.data(), n);
          t->in_recv = false;
          if (rv < 0) {
            Lost(t, std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(rv)));
            return;
          }
          // Readiness comes before GOAWAY, since one read can bring both: the transport first
          // becomes usable and is then retired.
          if (t->became_ready) {
            t->became_ready = false;
            OnReady(t);
          }
          if (t->goaway && !t->goaway_handled) OnGoaway(t);
          Flush(t);
          // The input may have closed streams or brought the server's first SETTINGS, so there may
          // now be room for waiting calls. The next read starts last, once the bytes of this one
          // are used up.
          Pump();
          if (!t->closed) Read(t);
        });
  }

  // Moves the connection aside so that its running calls can finish there, while new ones go
  // elsewhere. Streams the server says it did not process are closed by nghttp2 as refused, and
  // OnStreamClose puts their calls back in line, which is why the line is checked here.
  void OnGoaway(const std::shared_ptr<Transport>& t) {
    t->goaway_handled = true;
    if (t == current_) {
      current_.reset();
      draining_.push_back(t);
      state_ = State::kIdle;
      if (!waiting_.empty()) Connect();
    }
  }

  void Flush(const std::shared_ptr<Transport>& t) {
    // One write at a time: `out` must not change while async_write reads from it. Frames queued
    // meanwhile are picked up when the write's handler calls Flush again.
    if (t->writing || t->closed || t->session == nullptr) return;
    while (t->out.size() < kWriteBatch) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(t->session, &data);
      if (n < 0) {
        Lost(t, std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(n)));
        return;
      }
      if (n == 0) break;
      // The pointer from nghttp2 is good only until the next call to it, hence the copy. It also
      // joins many small frames into one write.
      t->out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (t->out.empty()) {
      // With nothing to send and nothing more expected, as after GOAWAY once the last stream ends,
      // the connection is over and gets closed.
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
                       Flush(t);
                     });
  }

  void Close(Transport& t) {
    t.closed = true;
    if (t.connected) open_.fetch_sub(1);
    t.connected = false;
    boost::system::error_code ignored;
    t.connect_timer.cancel();
    t.socket.shutdown(tcp::socket::shutdown_both, ignored);
    t.socket.close(ignored);
  }

  // The connection is gone: its calls fail with UNAVAILABLE.
  void Lost(const std::shared_ptr<Transport>& t, std::string reason) {
    if (t->closed) return;
    // Closing comes first: it stops the pending handlers and later Flush calls from using the
    // session, whose stream pointers lose their owner below.
    Close(*t);
    absl::Status status =
        absl::UnavailableError(absl::StrFormat("connection to %s: %s", target_, reason));
    auto streams = std::move(t->streams);
    t->streams.clear();
    for (auto& [id, call] : streams) {
      Finish(*call, status);
    }
    std::erase(draining_, t);
    if (t != current_) return;
    current_.reset();
    // A connection lost before it was ready counts as a failed attempt and starts the back-off.
    // One that had worked is replaced at once if calls are waiting; otherwise the next call does
    // it.
    if (!t->ready) {
      AttemptFailed(
          absl::UnavailableError(absl::StrFormat("failed to connect to %s: %s", target_, reason)));
      return;
    }
    state_ = State::kIdle;
    if (!waiting_.empty()) Connect();
  }

  // gRPC's connection back-off: the next attempt starts `backoff_` after this one started,
  // then each pause grows by the multiplier, with jitter, up to the maximum.
  void AttemptFailed(absl::Status status) {
    state_ = State::kTransientFailure;
    last_error_ = status;
    // Calls in line fail together with the attempt; they do not wait through the pause.
    std::deque<std::shared_ptr<CallState>> waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& call : waiting) {
      Finish(*call, status);
    }
    // Measured from the start of the attempt, so a slow failure uses up its own pause. If the
    // moment has already passed, the timer fires at once.
    backoff_timer_.expires_at(next_attempt_);
    backoff_timer_.async_wait([this](const boost::system::error_code& ec) {
      // Cancelling cannot recall a handler that is already queued, so the state is checked as
      // well: GoIdle may have run in between.
      if (ec || state_ != State::kTransientFailure) return;
      const double grown =
          std::min(std::chrono::duration<double>(backoff_).count() * options_.backoff_multiplier,
                   absl::ToDoubleSeconds(options_.max_backoff));
      backoff_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(grown));
      std::uniform_real_distribution<double> jitter(-options_.backoff_jitter,
                                                    options_.backoff_jitter);
      // With a back-off of 1 s, a multiplier of 1.6 and a jitter of 0.2, the next back-off is 1.6
      // s and the pause falls between 1.28 s and 1.92 s. The jitter is not carried over into
      // backoff_, so it does not build up.
      next_attempt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(grown * (1 + jitter(rng_))));
      Connect();
    });
  }

  void Shutdown() {
    idle_timer_.cancel();
    backoff_timer_.cancel();
    // A copy, because Lost removes entries from draining_ and resets current_ while this list is
    // walked.
    std::vector<std::shared_ptr<Transport>> all = draining_;
    if (current_) all.push_back(current_);
    for (auto& t : all) Lost(t, "client connection closing");
    current_.reset();
    draining_.clear();
    state_ = State::kIdle;
    for (auto& call : waiting_) {
      Finish(*call, absl::UnavailableError("client connection closing"));
    }
    waiting_.clear();
  }

  friend class ClientConn;

  const std::string target_;
  std::string host_, port_;
  const Options options_;

  // Guards the two members below, the hand-over from callers' threads to the loop.
  std::mutex mu_;
  std::vector<std::shared_ptr<CallState>> incoming_;
  bool drain_posted_ = false;

  // Declared ahead of the work guard, timers and transports, which are built on it and have to be
  // destroyed before it.
  net::io_context loop_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  State state_ = State::kIdle;
  std::shared_ptr<Transport> current_;
  std::vector<std::shared_ptr<Transport>> draining_;
  std::deque<std::shared_ptr<CallState>> waiting_;
  absl::Status last_error_;
  int active_calls_ = 0;
  std::vector<std::shared_ptr<CallState>> keep_;  // finished, not yet handed back
  bool deliver_posted_ = false;

  net::steady_timer idle_timer_;
  bool idle_armed_ = false;
  Clock::time_point idle_since_;
  net::steady_timer backoff_timer_;
  Clock::duration backoff_ = Clock::duration::zero();
  Clock::time_point attempt_start_, next_attempt_;
  std::mt19937_64 rng_;
  // Atomic because connections_opened and connections_open read these counters from other threads.
  std::atomic<std::uint64_t> opened_ = 0;
  std::atomic<int> open_ = 0;
  std::thread thread_;
};

namespace {

// Gives null for a finished call as well, so frames that arrive after a cancel or a refusal,
// before the stream is closed, are ignored.
CallState* CallOf(nghttp2_session* session, int32_t stream_id) {
  auto* call = static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
  return call == nullptr || call->finished ? nullptr : call;
}

}  // namespace

int ClientConn::Impl::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                               const uint8_t* name, size_t namelen, const uint8_t* value,
                               size_t valuelen, uint8_t, void*) {
  // Fields are just collected here; OnFrameRecv judges them when the block is complete, since
  // whether it holds headers or trailers depends on the whole frame.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = CallOf(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  // A reply's header block and its trailers hold about this many fields each.
  if (call->block.capacity() == 0) call->block.reserve(8);
  call->block.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                           std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

// Like the other receive callbacks, it reports trouble with one call through Finish or Stop and
// still returns 0. A failure code would make nghttp2_session_mem_recv fail, and Read would then
// drop the connection with all its calls.
int ClientConn::Impl::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                                  void* user_data) {
  auto* t = static_cast<Transport*>(user_data);
  Impl& impl = t->impl;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // The first SETTINGS that is not an acknowledgement makes the connection usable, because it
      // carries the server's stream limit, which Pump needs.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0 && !t->ready) {
        t->ready = true;
        t->became_ready = true;
      }
      return 0;
    case NGHTTP2_GOAWAY:
      t->goaway = true;
      return 0;
    case NGHTTP2_HEADERS:
      break;
    case NGHTTP2_DATA:
      // A gRPC reply ends with trailers that hold the status, so a stream that ends on DATA has no
      // result to report.
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (CallState* call = CallOf(session, frame->hd.stream_id)) {
          impl.Finish(*call,
                      absl::InternalError("server closed the stream without sending trailers"));
        }
      }
      return 0;
    default:
      return 0;
  }

  CallState* call = CallOf(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  call->received = true;
  auto block = std::move(call->block);
  call->block.clear();
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;

  auto stop = [&](absl::Status status) {
    impl.Stop(*call, std::move(status));
    return 0;
  };

  // The first block has to prove that a gRPC server answered: HTTP status 200 and a gRPC content
  // type. A reply from a proxy, such as a 502, becomes a status here and its body is not read.
  if (!call->got_headers) {
    int http_status = 0;
    std::string_view content_type;
    bool has_content_type = false;
    for (const auto& [k, v] : block) {
      if (k == ":status") {
        std::from_chars(v.data(), v.data() + v.size(), http_status);
      } else if (k == "content-type") {
        content_type = v;
        has_content_type = true;
      }
    }
    if (http_status >= 100 && http_status < 200 && !end) return 0;  // informational
    call->got_headers = true;
    if (http_status != 200) return stop(StatusFromHttp(http_status));
    if (!has_content_type || !IsGrpcContentType(content_type)) {
      return stop(absl::UnknownError(
          absl::StrFormat("transport: received unexpected content-type \"%s\"", content_type)));
    }
  }

  // Initial metadata, or the status: trailers, or the one block of a trailers-only reply.
  Metadata& md = end ? call->result.trailer : call->result.header;
  md.reserve(md.size() + block.size());
  std::optional<int> grpc_status;
  std::string message;
  for (auto& [k, v] : block) {
    if (k == "grpc-status") {
      int code = -1;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), code);
      // The whole value must be a non-negative number: "5" passes, while an empty value, "5x" and
      // "-1" are refused.
      if (ec != std::errc() || ptr != v.data() + v.size() || code < 0) {
        return stop(
            absl::InternalError(absl::StrFormat("transport: malformed grpc-status: %s", v)));
      }
      grpc_status = code;
      continue;
    }
    if (k == "grpc-message") {
      message = PercentDecode(v);
      continue;
    }
    if (k == "grpc-encoding") call->encoding = v;
    if (IsTransportField(k)) continue;
    if (IsBinaryKey(k)) {
      std::optional<std::string> decoded = DecodeBinaryHeader(v);
      if (!decoded) {
        return stop(absl::InternalError(absl::StrFormat("transport: malformed %s: bad base64", k)));
      }
      v = *std::move(decoded);
    }
    md.emplace_back(std::move(k), std::move(v));
  }
  // A block that does not end the stream is initial metadata; the message and the trailers are
  // still to come.
  if (!end) return 0;

  if (!grpc_status) return stop(absl::UnknownError("grpc: the server sent no grpc-status"));
  if (*grpc_status != 0) {
    impl.Finish(*call, absl::Status(static_cast<absl::StatusCode>(*grpc_status), message));
    return 0;
  }
  // Even status 0 needs exactly one whole message. A leftover prefix or an unfinished body means
  // the reply was cut short.
  if (call->in_message || call->prefix_len > 0) {
    impl.Finish(*call, absl::InternalError("grpc: the reply ended inside a message"));
  } else if (!call->have_message) {
    impl.Finish(*call, absl::InternalError("grpc: the server sent no reply message"));
  } else {
    impl.Finish(*call, absl::OkStatus());
  }
  return 0;
}

int ClientConn::Impl::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                  const uint8_t* data, size_t len, void* user_data) {
  CallState* call = CallOf(session, stream_id);
  if (call == nullptr) return 0;
  Impl& impl = static_cast<Transport*>(user_data)->impl;
  call->received = true;
  // Works through a chunk in turns, each taking prefix bytes or message bytes, and keeps its place
  // in the call between chunks. If 3 bytes arrive and then 7, the first chunk leaves prefix_len at
  // 3; the second supplies 2 to complete the prefix and 5 of the message.
  while (len > 0) {
    if (call->in_message) {
      const std::size_t n = std::min(len, call->message_left);
      call->result.reply.append(reinterpret_cast<const char*>(data), n);
      data += n;
      len -= n;
      call->message_left -= n;
      if (call->message_left == 0) {
        call->in_message = false;
        call->have_message = true;
      }
      continue;
    }
    const std::size_t n = std::min(len, call->prefix.size() - call->prefix_len);
    std::copy(data, data + n, call->prefix.begin() + static_cast<std::ptrdiff_t>(call->prefix_len));
    call->prefix_len += n;
    data += n;
    len -= n;
    if (call->prefix_len < call->prefix.size()) break;
    call->prefix_len = 0;
    const uint8_t flag = call->prefix[0];
    // The length is big-endian: the bytes 0, 0, 1, 44 give 256 + 44 = 300.
    const std::size_t size = (std::size_t{call->prefix[1]} << 24) |
                             (std::size_t{call->prefix[2]} << 16) |
                             (std::size_t{call->prefix[3]} << 8) | std::size_t{call->prefix[4]};
    // A second message shows up as another complete prefix after the first message; a unary reply
    // may hold just one.
    if (call->have_message) {
      impl.Stop(*call, absl::InternalError("grpc: more than one reply message for a unary call"));
      return 0;
    }
    if (flag == 1) {
      impl.Stop(*call,
                absl::InternalError(
                    call->encoding.empty() || call->encoding == "identity"
                        ? std::string("grpc: compressed flag set with identity or empty encoding")
                        : absl::StrFormat("grpc: no decompressor for grpc-encoding \"%s\"",
                                          call->encoding)));
      return 0;
    }
    if (flag != 0) {
      impl.Stop(*call, absl::InternalError(
                           absl::StrFormat("grpc: received unexpected payload format %d", flag)));
      return 0;
    }
    // Checked before the reserve below, so a length field announcing gigabytes does not allocate
    // them.
    if (size > impl.options_.max_receive_message_size) {
      impl.Stop(*call, absl::ResourceExhaustedError(
                           absl::StrFormat("grpc: received message larger than max (%d vs. %d)",
                                           size, impl.options_.max_receive_message_size)));
      return 0;
    }
    call->result.reply.reserve(size);
    call->message_left = size;
    // An empty message has no bytes to wait for and is complete at once.
    call->in_message = size > 0;
    call->have_message = size == 0;
  }
  return 0;
}

int ClientConn::Impl::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                    void* user_data) {
  auto* t = static_cast<Transport*>(user_data);
  Impl& impl = t->impl;
  auto it = t->streams.find(stream_id);
  if (it == t->streams.end()) return 0;
  // Taken out of the map before the entry is erased; this may be the last reference, and the call
  // is still needed below.
  std::shared_ptr<CallState> call = std::move(it->second);
  t->streams.erase(it);
  call->transport = nullptr;
  call->stream_id = -1;
  if (call->finished) return 0;
  // REFUSED_STREAM means, by the HTTP/2 standard, that the server did no work on the request, so
  // sending it again cannot run it twice. A call that already got some of a reply, or was retried
  // before, fails instead.
  if (error_code == NGHTTP2_REFUSED_STREAM && !call->received && !call->retried) {
    // The server did not process it: try once more, on whatever connection is current now.
    call->retried = true;
    if (impl.state_ == State::kTransientFailure) {
      impl.Finish(*call, impl.last_error_);
      return 0;
    }
    impl.waiting_.push_front(std::move(call));
    // With a connection current or under way, the Pump that follows its next input picks the call
    // up. With none, one has to be started here.
    if (impl.state_ == State::kIdle && !impl.current_) impl.Connect();
    return 0;
  }
  impl.Finish(*call,
              error_code != NGHTTP2_NO_ERROR
                  ? StatusFromReset(error_code)
                  : absl::InternalError("server closed the stream without sending trailers"));
  return 0;
}

int ClientConn::Impl::OnFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame,
                                     int lib_error, void* user_data) {
  // Without its HEADERS a request never reaches the server, so no reply would end the call. A
  // header block above kMaxSendHeaderBlock is one such case.
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = CallOf(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  static_cast<Transport*>(user_data)->impl.Finish(
      *call, absl::InternalError(absl::StrFormat("grpc: the call's headers were not sent: %s",
                                                 nghttp2_strerror(lib_error))));
  return 0;
}

ssize_t ClientConn::Impl::ReadRequest(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                      uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  // Copies as much as nghttp2 has room for and continues at `sent` next time. The framed request
  // has at least its 5 prefix bytes, so even an empty message has something to read. The end flag
  // makes the last DATA frame close our side of the stream.
  const std::size_t n = std::min(length, call->request.size() - call->sent);
  std::copy_n(call->request.data() + call->sent, n, buf);
  call->sent += n;
  if (call->sent == call->request.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

CallContext::CallContext() : state_(std::make_shared<CallState>()) {}
CallContext::~CallContext() = default;

void CallContext::AddMetadata(std::string key, std::string value) {
  state_->metadata.emplace_back(std::move(key), std::move(value));
}

void CallContext::set_deadline(absl::Time deadline) { state_->deadline = deadline; }

void CallContext::TryCancel() {
  // The flag goes up before the pointer is read, so a call not yet started is caught by Begin. For
  // one already started, the posted handler ends it on the loop.
  state_->cancelled.store(true);
  if (ClientConn::Impl* conn = state_->conn.load()) conn->Cancel(state_);
}

namespace {

net::awaitable<CallResult> Await(ClientConn::Impl& impl, std::shared_ptr<CallState> call) {
  // Turns the callback interface into an awaitable: the coroutine's resumption is stored in
  // `done`, which the delivered batch runs on the caller's executor. Both `work` and `done` are
  // set before Start, after which the loop owns the call.
  return net::async_initiate<decltype(net::use_awaitable), void(CallResult)>(
      [&impl, call = std::move(call)](auto handler) mutable {
        call->work.emplace(call->executor);
        call->done = [handler = std::move(handler)](CallResult result) mutable {
          handler(std::move(result));
        };
        impl.Start(std::move(call));
      },
      net::use_awaitable);
}

}  // namespace

ClientConn::ClientConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::uint64_t ClientConn::connections_opened() const { return impl_->opened_.load(); }
int ClientConn::connections_open() const { return impl_->open_.load(); }
ClientConn::~ClientConn() = default;

namespace {

// Gives a failed check the same shape as a finished call, without involving the connection.
net::awaitable<CallResult> Refused(absl::Status status) {
  CallResult result;
  result.status = std::move(status);
  co_return result;
}

// GCC 12 destroys some temporaries of a co_await expression twice, so the operation is made by
// a plain function and awaited as a named object.
net::awaitable<CallResult> Run(ClientConn::Impl& impl, std::shared_ptr<CallState> call) {
  call->executor = co_await net::this_coro::executor;
  net::awaitable<CallResult> operation = Await(impl, std::move(call));
  CallResult result = co_await std::move(operation);
  co_return result;
}

}  // namespace

// Not a coroutine itself, so the checks and copies happen during the call and `method` and
// `request` need not outlive it. A context serves one call: the framed bytes are appended to it,
// and its result and finished mark are not reset.
net::awaitable<CallResult> ClientConn::Invoke(std::string_view method, std::string_view request,
                                              CallContext& context) {
  std::shared_ptr<CallState> call = context.state_;
  if (absl::Status status = CheckMetadata(call->metadata); !status.ok()) {
    return Refused(std::move(status));
  }
  if (call->deadline && *call->deadline <= absl::Now()) {
    return Refused(absl::DeadlineExceededError("Deadline Exceeded"));
  }
  call->path = std::string(method);
  call->request.reserve(5 + request.size());
  const uint32_t size = static_cast<uint32_t>(request.size());
  // Flag 0 says the message is not compressed. The loop then writes the length with its highest
  // byte first: 300 bytes become 0, 0, 1, 44.
  call->request.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) {
    call->request.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  call->request.append(request);
  return Run(*impl_, std::move(call));
}

// Checks the form of the target and makes no connection, so an unreachable server shows up in the
// first call. "host" and "host:" lack a port, while "host:80x" and "host:65536" have a bad one. An
// empty host, as in ":8080", is accepted.
absl::StatusOr<std::shared_ptr<ClientConn>> Dial(std::string target, Options options) {
  std::size_t colon = target.rfind(':');
  if (target.empty() || colon == std::string::npos || colon + 1 == target.size()) {
    return absl::InvalidArgumentError(absl::StrFormat("dial %s: missing port", target));
  }
  unsigned port = 0;
  std::string_view port_text = std::string_view(target).substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return absl::InvalidArgumentError(absl::StrFormat("dial %s: bad port", target));
  }
  return std::shared_ptr<ClientConn>(
      new ClientConn(std::make_unique<ClientConn::Impl>(std::move(target), options)));
}

}  // namespace stage_wall::gateway::grpc_client
