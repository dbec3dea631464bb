// A relay between each accepted HTTP/2 connection and the gRPC server that checks the client's
// frames against per-connection limits, for floods that gRPC's own transport does not bound
// (streams reset as fast as they are opened; header blocks continued without end). A client over
// a limit gets GOAWAY(ENHANCE_YOUR_CALM) and its connection is closed on both sides, which makes
// gRPC free the transport and every call on it.
//
//   Guard guard;
//   int inner = guard.Relay(accepted_fd);  // hand `inner` to the gRPC server
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace stage_wall::api {

// Chosen far above what a well-behaved client sends: the gateway cancels a call with RST_STREAM
// when its HTTP client goes; a header block is at most what the server accepts as metadata.
struct GuardLimits {
  // RST_STREAM frames a client may send at once, and per second beyond that, plus one for each
  // stream the server has ended (a token bucket). Streams reset as they open make gRPC start
  // calls faster than it ends them: at 1,000 a connection a flood of reconnecting clients grew
  // the process past 1.5 GiB in 30 s; at 256 it stayed within 3 MiB of idle.
  double resets_burst = 256;
  double resets_per_second = 32;
  // PING frames a client may have sent that the server has not acknowledged yet. gRPC's own
  // clients wait for each acknowledgement before the next PING; a flood of 10,000 a connection
  // from clients that leave at once grew the process to 518 MiB behind the relay without it.
  int pings_unacknowledged = 256;
  // Bytes of one header block (HEADERS or PUSH_PROMISE and its CONTINUATION frames, padding
  // included) and CONTINUATION frames in it.
  std::size_t header_block_bytes = 1 << 20;
  int continuation_frames = 1024;
  // How long a closed client's input is still read and dropped after the GOAWAY, so that the
  // GOAWAY reaches it rather than being lost to a reset.
  std::chrono::milliseconds linger{1000};
  // Threads relaying the connections.
  int threads = 2;
};

// The limits a server that accepts `metadata_bytes` of request metadata needs: a header block
// that large, with room for HPACK's framing and padding.
GuardLimits GuardLimitsFor(std::size_t metadata_bytes);

// Connections closed over a limit, logged at once for the first of a burst and then as a count
// at most every `window`, so that a flood of connections makes a line per window, not per
// connection.
class TripLog {
 public:
  explicit TripLog(std::chrono::steady_clock::duration window = std::chrono::seconds(10))
      : window_(window) {}
  void Trip(const char* limit, std::chrono::steady_clock::time_point now);
  // Logs the count of a window that has ended.
  void Flush(std::chrono::steady_clock::time_point now);

 private:
  const std::chrono::steady_clock::duration window_;
  std::mutex mu_;
  bool open_ = false;
  std::chrono::steady_clock::time_point window_end_;
  uint64_t count_ = 0;
};

class Guard {
 public:
  explicit Guard(GuardLimits limits = {});
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Closes every relayed connection.
  ~Guard();

  // Takes `client`, a connected non-blocking socket, and returns the end of a socket pair that
  // the gRPC server is to be given, or -1 with errno set (`client` is then closed).
  int Relay(int client);

  class Loop;

 private:
  const GuardLimits limits_;
  TripLog log_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace stage_wall::api
