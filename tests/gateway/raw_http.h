// A minimal HTTP/1.1 client over a raw loopback socket, for tests that look at framing, trailers
// and header names exactly as they travel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stage_wall::gateway::testing {

// Bytes from the socket collect in one buffer, and the parsing steps cut lines and counted blocks
// from its front to fill a response value. What lies past the end of a sized or chunked reply
// stays buffered, so the next read on the same connection starts with it. Each read or wait for
// closing sets one deadline that all its polls share, so the time-out bounds the whole call. A
// socket that fails or runs out of time shows up as false or nullopt.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;                                          // de-chunked
  bool chunked = false;
  std::vector<std::pair<std::string, std::string>> trailers;

  // The values of header `name` (case-insensitive), in order.
  std::vector<std::string> All(std::string_view name) const { return Find(headers, name); }
  std::optional<std::string> Header(std::string_view name) const {
    auto all = All(name);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // The header exactly as named on the wire, if any field has exactly this name.
  bool HasExactName(std::string_view name) const {
    // Case counts here, unlike in Find: "content-type" does not match a field sent as
    // "Content-Type".
    for (const auto& [n, v] : headers) {
      if (n == name) return true;
    }
    return false;
  }

  // Takes the list as an argument, so that trailers can be searched the same way as headers.
  static std::vector<std::string> Find(const std::vector<std::pair<std::string, std::string>>& in,
                                       std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : in) {
      // Equal lengths keep the index into `name` below in range.
      if (n.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < n.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 0x7F may have.
        same = same && std::tolower(static_cast<unsigned char>(n[i])) ==
                           std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) out.push_back(v);
    }
    return out;
  }
};

class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which ok() reports.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // The -1 makes a second Close harmless, as when the destructor runs after Reset.
    fd_ = -1;
  }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    // Lingering switched on with zero seconds makes close drop unsent data and send RST; it has to
    // be set before the close.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  // Reads one response. `head` marks the reply to a HEAD request (no body follows).
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    RawResponse r;
    for (;;) {
      std::string line;
      if (!ReadLine(line)) return std::nullopt;
      // "HTTP/1.1 200 OK"
      if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
      // In "HTTP/1.1 200 OK" the code takes characters 9 to 11, hence the minimum length of 12
      // above.
      r.status = std::stoi(line.substr(9, 3));
      if (!ReadFields(r.headers)) return std::nullopt;
      if (r.status >= 200) break;
      r.headers.clear();  // an interim 1xx reply
    }
    // Replies to HEAD, and 204 and 304 replies, end with their header.
    if (head || r.status == 204 || r.status == 304) return r;
    auto te = r.Header("Transfer-Encoding");
    auto cl = r.Header("Content-Length");
    // Tested before Content-Length, so chunked framing wins when a reply carries both.
    if (te && *te == "chunked") {
      r.chunked = true;
      for (;;) {
        std::string size_line;
        if (!ReadLine(size_line)) return std::nullopt;
        // Sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other character,
        // so an extension after ";" is ignored.
        std::size_t size = std::stoul(size_line, nullptr, 16);
        if (size == 0) break;
        std::string chunk;
        if (!ReadExactly(size, chunk)) return std::nullopt;
        r.body += chunk;
        std::string crlf;
        // The line break that closes a chunk reads as an empty line; anything else means that size
        // and data disagree.
        if (!ReadLine(crlf) || !crlf.empty()) return std::nullopt;
      }
      // After the zero chunk come the trailers, ended by an empty line that is present even when
      // there are none.
      if (!ReadFields(r.trailers)) return std::nullopt;
    } else if (cl) {
      if (!ReadExactly(std::stoul(*cl), r.body)) return std::nullopt;
    } else {
      // Delimited by the end of the connection.
      std::string rest;
      while (Fill()) {
      }
      r.body = std::move(buffer_);
      buffer_.clear();
    }
    return r;
  }

  // True if the server closed the connection (end of stream) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout) {
    deadline_ = std::chrono::steady_clock::now() + timeout;
    while (Fill()) {
    }
    // Fill also returns false on time-out, so the answer comes from the flag, which a time-out
    // leaves unset.
    return eof_;
  }

 private:
  bool Fill() {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    // Returning here also keeps a negative value from poll, which would take it as waiting without
    // limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool ReadLine(std::string& line) {
    for (;;) {
      // Searches the whole buffer again after each Fill, so a CR and LF that arrive in separate
      // reads are still found together.
      std::size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return true;
      }
      if (!Fill()) return false;
    }
  }

  bool ReadExactly(std::size_t n, std::string& out) {
    // Bytes already buffered count first; the socket is read only for the shortfall.
    while (buffer_.size() < n) {
      if (!Fill()) return false;
    }
    out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
  }

  bool ReadFields(std::vector<std::pair<std::string, std::string>>& fields) {
    for (;;) {
      std::string line;
      if (!ReadLine(line)) return false;
      if (line.empty()) return true;
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) return false;
      // Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". Leading blanks go,
      // trailing ones stay.
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      fields.emplace_back(line.substr(0, colon), value);
    }
  }

  int fd_ = -1;
  // Received but not yet consumed.
  std::string buffer_;
  bool eof_ = false;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace stage_wall::gateway::testing
