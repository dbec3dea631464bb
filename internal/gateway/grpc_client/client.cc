// The client's surface: a call's context, Invoke (metadata checked, request framed, the call
// awaited on the caller's executor) and Dial.
#include "internal/gateway/grpc_client/client.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "absl/strings/str_format.h"
#include "internal/gateway/grpc_client/connection.h"
#include "internal/gateway/grpc_client/protocol.h"

namespace stage_wall::gateway::grpc_client {

// The view of a single piece points into the read buffer this object keeps alive. With no piece or
// several, it points into `scratch`, so both must stay unchanged while the view is in use.
std::string_view ReplyBytes::View(std::string& scratch) const {
  if (pieces_.size() == 1) return pieces_.front();
  scratch = ToString();
  return scratch;
}

std::string ReplyBytes::ToString() const {
  std::string joined;
  joined.reserve(size_);
  for (std::string_view piece : pieces_) joined.append(piece);
  return joined;
}

void ReplyBytes::Append(const std::shared_ptr<const void>& owner, std::string_view piece) {
  // Skipping empty pieces keeps the rule that a last owner implies a last piece, which the
  // `pieces_.back()` below relies on.
  if (piece.empty()) return;
  const bool same_buffer = !owners_.empty() && owners_.back() == owner;
  if (!same_buffer) owners_.push_back(owner);
  // A piece that continues the last one in the same buffer extends it.
  if (same_buffer && pieces_.back().data() + pieces_.back().size() == piece.data()) {
    // With 10 bytes at offset 0 and then 5 at offset 10 of one buffer, one piece of 15 remains, so
    // `View` need not copy.
    pieces_.back() = std::string_view(pieces_.back().data(), pieces_.back().size() + piece.size());
  } else {
    pieces_.push_back(piece);
  }
  size_ += piece.size();
}

void ReplyBytes::clear() {
  pieces_.clear();
  owners_.clear();
  size_ = 0;
}

CallContext::CallContext() : state_(std::make_shared<CallState>()) {}
CallContext::~CallContext() = default;

void CallContext::AddMetadata(std::string key, std::string value) {
  state_->metadata.emplace_back(std::move(key), std::move(value));
}

void CallContext::set_deadline(absl::Time deadline) { state_->deadline = deadline; }

void CallContext::TryCancel() {
  // The flag is set before `conn` is read: while `conn` is still null, the flag is all that
  // records the cancellation.
  state_->cancelled.store(true);
  if (ClientConn::Impl* conn = state_->conn.load()) conn->Cancel(state_);
}

namespace {

net::awaitable<CallResult> Await(ClientConn::Impl& impl, std::shared_ptr<CallState> call) {
  return net::async_initiate<decltype(net::use_awaitable), void(CallResult)>(
      [&impl, call = std::move(call)](auto handler) mutable {
        // The guard keeps the caller's event loop from running out of work while the call is
        // elsewhere; `DoneBatch` drops it after `done` has run.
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

// Defined here because `unique_ptr` needs the complete `Impl` to delete it.
ClientConn::~ClientConn() = default;

namespace {

// A coroutine starts on the first await, so the status is taken by value and lives in the frame
// until then.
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

// A plain function, not a coroutine: the checks and copies happen during the call itself, so the
// two views may end before the result is awaited. Bad metadata is reported ahead of a passed
// deadline.
net::awaitable<CallResult> ClientConn::Invoke(std::string_view method, std::string_view request,
                                              CallContext& context) {
  std::shared_ptr<CallState> call = context.state_;
  if (absl::Status status = CheckMetadata(call->metadata); !status.ok()) {
    return Refused(std::move(status));
  }
  if (call->deadline && *call->deadline <= impl_->clock_.WallNow()) {
    return Refused(absl::DeadlineExceededError("Deadline Exceeded"));
  }
  call->path = std::string(method);
  call->request.reserve(5 + request.size());
  const uint32_t size = static_cast<uint32_t>(request.size());
  // The prefix is a zero flag byte and the length in big-endian order: 300 bytes give 00 00 00 01
  // 2C.
  call->request.push_back('\0');
  for (int shift = 24; shift >= 0; shift -= 8) {
    call->request.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  call->request.append(request);
  return Run(*impl_, std::move(call));
}

absl::StatusOr<std::shared_ptr<ClientConn>> Dial(std::string target, Options options) {
  // The last colon splits off the port, so a host that itself contains colons still works.
  std::size_t colon = target.rfind(':');
  if (target.empty() || colon == std::string::npos || colon + 1 == target.size()) {
    return absl::InvalidArgumentError(absl::StrFormat("dial %s: missing port", target));
  }
  unsigned port = 0;
  std::string_view port_text = std::string_view(target).substr(colon + 1);
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // "port" yields an error code, "80x" stops before the end, and 99999 is out of range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return absl::InvalidArgumentError(absl::StrFormat("dial %s: bad port", target));
  }
  // `make_shared` cannot reach the private constructor, but this friend can.
  return std::shared_ptr<ClientConn>(
      new ClientConn(std::make_unique<ClientConn::Impl>(std::move(target), options)));
}

}  // namespace stage_wall::gateway::grpc_client
