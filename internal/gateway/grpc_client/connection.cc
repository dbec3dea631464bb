// The client's calls on its loop: they queue until a connection has room, start as streams,
// end by deadline, cancellation or reply, and go back in batches; the connection closes when idle.
#include "internal/gateway/grpc_client/connection.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <exception>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "absl/strings/str_format.h"
#include "internal/gateway/grpc_client/protocol.h"
#include "internal/logging/log.h"

namespace stage_wall::gateway::grpc_client {

namespace {

// The result only points at the two strings. With NGHTTP2_NV_FLAG_NONE nghttp2 copies them when
// the request is submitted, so they must live until that call returns. The casts are there because
// the C struct has non-const pointers.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

ClientConn::Impl::Impl(std::string target, Options options)
    : target_(std::move(target)),
      options_(options),
      clock_(*options.clock),
      work_(net::make_work_guard(loop_)),
      idle_timer_(clock_.NewTimer(loop_.get_executor())),
      backoff_timer_(clock_.NewTimer(loop_.get_executor())),
      rng_(std::random_device{}()) {
  // Splitting at the last colon keeps IPv6 addresses whole: "[::1]:50051" gives host "[::1]" and
  // port "50051", and the brackets then come off to leave "::1".
  std::size_t colon = target_.rfind(':');
  host_ = target_.substr(0, colon);
  port_ = target_.substr(colon + 1);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
  // The new thread uses the other members at once, so it starts after all of them are built.
  thread_ = std::thread([this] { Run(); });
}

// Shutdown touches state that belongs to the loop, so it is posted there. Giving up the work guard
// lets run() return once nothing is left to do. The loop's own thread must not destroy the object,
// as it cannot join itself.
ClientConn::Impl::~Impl() {
  net::post(loop_, [this] { Shutdown(); });
  work_.reset();
  thread_.join();
}

void ClientConn::Impl::Start(std::shared_ptr<CallState> call) {
  call->conn.store(this);
  bool post;
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(call));
    // Only the first call of a burst posts a Drain: three calls queued before it runs cost one
    // post. Drain clears the flag under the same lock that empties the queue, so a call added
    // later posts again and is not left behind.
    post = !drain_posted_;
    drain_posted_ = true;
  }
  if (post) net::post(loop_, [this] { Drain(); });
}

void ClientConn::Impl::Cancel(std::shared_ptr<CallState> call) {
  net::post(loop_, [this, call = std::move(call)] {
    if (!call->begun || call->finished) return;  // Drain sees the flag
    Stop(*call, absl::CancelledError("Cancelled"));
  });
}

void ClientConn::Impl::Drain() {
  std::vector<std::shared_ptr<CallState>> calls;
  {
    std::lock_guard lock(mu_);
    calls.swap(incoming_);
    drain_posted_ = false;
  }
  for (auto& call : calls) Begin(std::move(call));
  Pump();
}

void ClientConn::Impl::Begin(std::shared_ptr<CallState> call) {
  call->begun = true;
  // Counted before the early exits below, because Finish takes one off for each call it ends.
  ++active_calls_;
  if (call->cancelled.load()) {
    Finish(*call, absl::CancelledError("Cancelled"));
    return;
  }
  if (call->deadline) {
    // The deadline is a wall-clock time but the timer takes a duration, so the time left is worked
    // out here. With nothing left, the call fails without opening a stream.
    absl::Duration left = *call->deadline - clock_.WallNow();
    if (left <= absl::ZeroDuration()) {
      Finish(*call, absl::DeadlineExceededError("Deadline Exceeded"));
      return;
    }
    call->timer = clock_.NewTimer(loop_.get_executor());
    call->timer->ExpiresAfter(absl::ToChronoNanoseconds(left));
    // The call owns the timer, so the handler holds it weakly and does not keep it alive until the
    // deadline. The finished check covers a timer that fired just before the call ended.
    call->timer->AsyncWait(
        [this, weak = std::weak_ptr<CallState>(call)](const boost::system::error_code& ec) {
          std::shared_ptr<CallState> c = weak.lock();
          if (ec || !c || c->finished) return;
          Stop(*c, absl::DeadlineExceededError("Deadline Exceeded"));
        });
  }
  switch (state_) {
    // During back-off a call fails at once with the last attempt's error instead of waiting for
    // the next one.
    case State::kTransientFailure:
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

void ClientConn::Impl::Pump() {
  std::shared_ptr<Transport> t = current_;
  if (!t || !t->ready || t->goaway || t->closed) return;
  // The server sets how many streams may be open. With a limit of 100, 98 open and 5 waiting, two
  // calls start and three stay queued until Pump runs again.
  const uint32_t max =
      nghttp2_session_get_remote_settings(t->session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  bool submitted = false;
  while (!waiting_.empty() && t->streams.size() < max && !t->goaway) {
    std::shared_ptr<CallState> call = std::move(waiting_.front());
    waiting_.pop_front();
    // Finish does not take a call out of the queue, so one cancelled or timed out while waiting is
    // dropped here.
    if (call->finished) continue;
    Submit(*t, std::move(call));
    submitted = true;
  }
  if (submitted) Flush(t);
}

void ClientConn::Impl::Submit(Transport& t, std::shared_ptr<CallState> call) {
  absl::InlinedVector<nghttp2_nv, 16> nva;
  nva.reserve(7 + call->metadata.size());
  nva.push_back(Field(":method", "POST"));
  nva.push_back(Field(":scheme", "http"));
  nva.push_back(Field(":path", call->path));
  nva.push_back(Field(":authority", target_));
  nva.push_back(Field("te", "trailers"));
  nva.push_back(Field("content-type", "application/grpc"));
  std::string timeout;
  if (call->deadline) {
    timeout = EncodeTimeout(*call->deadline - clock_.WallNow());
    nva.push_back(Field("grpc-timeout", timeout));
  }
  // The encoded values stay where they are while nva points into them.
  std::vector<std::string> encoded;
  // The space is reserved so that adding a value does not move the earlier ones. A short string
  // keeps its characters inside the string object, so a move would leave nva pointing at freed
  // memory.
  encoded.reserve(static_cast<std::size_t>(
      std::count_if(call->metadata.begin(), call->metadata.end(),
                    [](const auto& kv) { return IsBase64OnTheWire(kv.first); })));
  for (const auto& [key, value] : call->metadata) {
    if (ForbiddenInRequest(key, value)) continue;
    if (IsBase64OnTheWire(key)) {
      encoded.push_back(EncodeBinaryHeader(value));
      nva.push_back(Field(key, encoded.back()));
    } else {
      nva.push_back(Field(key, value));
    }
  }
  nghttp2_data_provider body;
  body.source.ptr = call.get();
  body.read_callback = &Impl::ReadRequest;
  // A call can pass through here again, for example after being put back in the queue below, so
  // each stream starts with fresh send and receive state.
  call->sent = 0;
  call->got_headers = call->received = call->in_message = call->have_message = false;
  call->prefix_len = 0;
  call->block.clear();
  // nghttp2 copies the header fields but keeps the bare pointer to the call, for the body and as
  // the stream's user data. The entry in t.streams at the end keeps the call alive behind it.
  int32_t id =
      nghttp2_submit_request(t.session, nullptr, nva.data(), nva.size(), &body, call.get());
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
    // This connection has used up its stream identifiers: it drains like one told GOAWAY, and
    // the call waits for the next connection.
    waiting_.push_front(std::move(call));
    // Unsent for want of memory, it leaves the connection draining all the same.
    (void)nghttp2_submit_goaway(t.session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
    // This also ends the loop in Pump, which would otherwise take the same call from the front of
    // the queue again and again.
    t.goaway = true;
    if (std::shared_ptr<Transport> self = t.weak_from_this().lock()) OnGoaway(self);
    return;
  }
  if (id < 0) {
    Finish(*call, absl::InternalError(
                      absl::StrFormat("grpc: failed to start the call: %s", nghttp2_strerror(id))));
    return;
  }
  call->transport = &t;
  call->stream_id = id;
  t.streams.emplace(id, std::move(call));
}

void ClientConn::Impl::Stop(CallState& call, absl::Status status) {
  // The call gets its result first, whatever becomes of the reset. The reference stays valid
  // afterwards because Finish puts the call in keep_.
  Finish(call, std::move(status));
  Transport* t = call.transport;
  if (t == nullptr || t->closed || call.stream_id < 0) return;
  if (int rv =
          nghttp2_submit_rst_stream(t->session, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
      rv != 0) {
    // The server would go on with the stream: give up the connection instead.
    if (std::shared_ptr<Transport> self = t->weak_from_this().lock()) {
      Lost(self, std::string("HTTP/2 error: ") + nghttp2_strerror(rv));
    }
    return;
  }
  // Inside the session's callbacks the read handler sends it once the input is processed.
  if (t->in_recv) return;
  if (std::shared_ptr<Transport> self = t->weak_from_this().lock()) Flush(self);
}

void ClientConn::Impl::Finish(CallState& call, absl::Status status) {
  // The first outcome wins: a cancellation that arrives after the deadline has ended the call
  // changes nothing.
  if (call.finished) return;
  call.finished = true;
  call.result.status = std::move(status);
  if (!call.result.status.ok()) call.result.reply.clear();
  call.timer.reset();
  keep_.push_back(call.shared_from_this());
  if (--active_calls_ == 0) ArmIdle();
  // Delivery is posted, not done here, so calls that end in the same handler go back together.
  if (!deliver_posted_) {
    deliver_posted_ = true;
    net::post(loop_, [this] { Deliver(); });
  }
}

void ClientConn::Impl::Deliver() {
  deliver_posted_ = false;
  struct Group {
    net::any_io_executor executor;
    DoneBatch batch;
    CallState* tail;
  };
  absl::InlinedVector<Group, 8> groups;
  for (auto& call : keep_) {
    // Calls with the same executor are chained through next_done and travel in one post. If A and
    // C share an executor and B has another, the groups are A then C, and B alone: two posts for
    // three calls.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.executor == call->executor; });
    // Taken before the move below empties the pointer; it marks where the next call of the group
    // is linked.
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

void ClientConn::Impl::ArmIdle() {
  idle_since_ = clock_.Now();
  // A wait already running is left alone and only idle_since_ moves on. With a 30-minute timeout,
  // a wait begun at minute 0 and a last call ending at minute 10, the timer fires at 30, finds the
  // due time is 40 and waits again.
  if (!idle_armed_) WaitIdle(idle_since_ + Duration(options_.idle_timeout));
}

void ClientConn::Impl::WaitIdle(clock::TimePoint due) {
  idle_armed_ = true;
  idle_timer_->ExpiresAt(due);
  idle_timer_->AsyncWait([this](const boost::system::error_code& ec) {
    idle_armed_ = false;
    if (ec || active_calls_ > 0) return;  // re-armed when the last call ends
    const clock::TimePoint due = idle_since_ + Duration(options_.idle_timeout);
    if (clock_.Now() < due) {
      WaitIdle(due);
      return;
    }
    GoIdle();
  });
}

void ClientConn::Impl::GoIdle() {
  backoff_timer_->Cancel();
  state_ = State::kIdle;
  // The move leaves current_ empty, so the next call finds the idle state and connects anew. A
  // ready session says goodbye with GOAWAY; one that is not ready, or cannot queue it, is just
  // closed.
  if (std::shared_ptr<Transport> t = std::move(current_)) {
    if (t->session != nullptr && t->ready &&
        nghttp2_session_terminate_session(t->session, NGHTTP2_NO_ERROR) == 0) {
      Flush(t);
    } else {
      Close(*t);
    }
  }
}

void ClientConn::Impl::Run() {
  std::string failure;
  while (true) {
    try {
      // Dropping the connections happens inside the try, so an exception from it is caught like
      // one from a handler. The exchange clears the reason first, so the same failure is not
      // handled twice.
      if (!failure.empty()) DropConnections(std::exchange(failure, {}));
      loop_.run();
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    // An exception may carry an empty text, and an empty reason would skip the drop above.
    if (failure.empty()) failure = "exception";
    loop_errors_.fetch_add(1);
    logging::Errorf("gRPC client of %s: error on its loop: %s", target_, failure);
  }
}

void ClientConn::Impl::DropConnections(const std::string& reason) {
  // The loop goes over a copy, so Lost is free to change the client's own lists meanwhile.
  std::vector<std::shared_ptr<Transport>> all = draining_;
  if (current_) all.push_back(current_);
  for (auto& t : all) Lost(t, "error on the client's loop: " + reason);
}

void ClientConn::Impl::Shutdown() {
  idle_timer_->Cancel();
  backoff_timer_->Cancel();
  std::vector<std::shared_ptr<Transport>> all = draining_;
  if (current_) all.push_back(current_);
  for (auto& t : all) Lost(t, "client connection closing");
  current_.reset();
  draining_.clear();
  state_ = State::kIdle;
  // Finish posts Deliver to the loop, and that pending handler keeps run() from returning, so
  // these calls are still handed back.
  for (auto& call : waiting_) {
    Finish(*call, absl::UnavailableError("client connection closing"));
  }
  waiting_.clear();
}

}  // namespace stage_wall::gateway::grpc_client
