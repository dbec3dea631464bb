// The client connection's inside: the state kept on its loop (calls waiting and running, the
// current HTTP/2 connection and those draining, idle and back-off timers) and the loop's thread.
// connection.cc runs the calls, transport.cc the connections, stream.cc each call's stream.
#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/clock/clock.h"
#include "internal/gateway/grpc_client/call.h"
#include "internal/gateway/grpc_client/client.h"

namespace stage_wall::gateway::grpc_client {

using tcp = net::ip::tcp;

// One HTTP/2 connection. Lives on the loop; the client keeps the current one and those that
// drain after GOAWAY.
struct Transport : std::enable_shared_from_this<Transport> {
  Transport(ClientConn::Impl& owner, net::io_context& loop, clock::Clock& clock)
      : impl(owner), socket(loop), connect_timer(clock.NewTimer(loop.get_executor())) {}
  ~Transport() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  ClientConn::Impl& impl;
  tcp::socket socket;
  const std::unique_ptr<clock::Timer> connect_timer;
  nghttp2_session* session = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<CallState>> streams;
  bool ready = false;  // the server's SETTINGS arrived
  bool became_ready = false;
  bool goaway = false;
  bool goaway_handled = false;
  bool closed = false;
  bool connected = false;
  bool writing = false;
  bool in_recv = false;  // inside nghttp2_session_mem_recv: no sending from callbacks
  std::string out;
  // What the last read filled. Replies keep pieces of it instead of copies, so once one has
  // taken a piece the next read goes into a fresh buffer.
  std::shared_ptr<uint8_t[]> in;
  bool in_lent = false;
};

class ClientConn::Impl {
 public:
  Impl(std::string target, Options options);
  ~Impl();

  // Any thread.
  void Start(std::shared_ptr<CallState> call);

  // Any thread.
  void Cancel(std::shared_ptr<CallState> call);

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

  void Drain();
  void Begin(std::shared_ptr<CallState> call);

  // Starts the waiting calls that the current connection has room for.
  void Pump();
  void Submit(Transport& t, std::shared_ptr<CallState> call);

  // Ends a call that is still running on our side: CANCELLED, a deadline, or a reply refused.
  void Stop(CallState& call, absl::Status status);
  void Finish(CallState& call, absl::Status status);

  // Hands finished calls back, one post per event loop.
  void Deliver();

  // The connection closes once no call has run for the idle time.
  void ArmIdle();
  void WaitIdle(clock::TimePoint due);
  void GoIdle();
  void Connect();
  static clock::Duration Duration(absl::Duration d);
  void OnConnect(const std::shared_ptr<Transport>& t, const boost::system::error_code& ec);
  void OnReady(const std::shared_ptr<Transport>& t);
  void Read(std::shared_ptr<Transport> t);
  void OnGoaway(const std::shared_ptr<Transport>& t);
  void Flush(const std::shared_ptr<Transport>& t);
  void Close(Transport& t);

  // The connection is gone: its calls fail with UNAVAILABLE.
  void Lost(const std::shared_ptr<Transport>& t, std::string reason);

  // gRPC's connection back-off: the next attempt starts `backoff_` after this one started,
  // then each pause grows by the multiplier, with jitter, up to the maximum.
  void AttemptFailed(absl::Status status);
  void Shutdown();

  // The loop's thread. An exception that escapes a handler is logged and counted; the
  // connections are dropped, so that their calls fail with UNAVAILABLE, and the loop runs on.
  void Run();
  void DropConnections(const std::string& reason);

  friend class ClientConn;
  friend class ClientConnPeer;

  const std::string target_;
  std::string host_, port_;
  const Options options_;
  clock::Clock& clock_;

  std::mutex mu_;
  std::vector<std::shared_ptr<CallState>> incoming_;
  bool drain_posted_ = false;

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

  const std::unique_ptr<clock::Timer> idle_timer_;
  bool idle_armed_ = false;
  clock::TimePoint idle_since_;
  const std::unique_ptr<clock::Timer> backoff_timer_;
  clock::Duration backoff_ = clock::Duration::zero();
  clock::TimePoint attempt_start_, next_attempt_;
  std::mt19937_64 rng_;
  std::atomic<std::uint64_t> opened_ = 0;
  std::atomic<int> open_ = 0;
  std::atomic<std::uint64_t> loop_errors_ = 0;
  std::thread thread_;
};

}  // namespace stage_wall::gateway::grpc_client
