// A call's HTTP/2 stream, as nghttp2 reports it: the reply's headers and trailers, its gRPC
// message framing, the stream's close and the request body handed to the session.
#include <algorithm>
#include <charconv>

#include "absl/strings/str_format.h"
#include "internal/gateway/grpc_client/connection.h"
#include "internal/gateway/grpc_client/protocol.h"

namespace stage_wall::gateway::grpc_client {

namespace {

// Gives null for a stream without a call and for a call already finished, so the callbacks ignore
// frames that still arrive after the outcome is settled.
CallState* CallOf(nghttp2_session* session, int32_t stream_id) {
  auto* call = static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
  return call == nullptr || call->finished ? nullptr : call;
}

}  // namespace

// nghttp2 reports a header block field by field and then calls OnFrameRecv for the whole frame.
// The fields wait in `block` until then, because what they mean depends on the frame's END_STREAM
// flag and on the blocks before it.
int ClientConn::Impl::OnHeader(nghttp2_session* session, const nghttp2_frame* frame,
                               const uint8_t* name, size_t namelen, const uint8_t* value,
                               size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = CallOf(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  // A reply's header block and its trailers hold about this many fields each.
  if (call->block.capacity() == 0) call->block.reserve(8);
  call->block.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                           std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

// Decides the outcome of a call from its header blocks. The first block must pass the HTTP status
// and content-type checks; the block that ends the stream must carry the gRPC status. It returns 0
// even when a call fails, since any other value would make nghttp2 fail the session and with it
// the other calls.
int ClientConn::Impl::OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame,
                                  void* user_data) {
  auto* t = static_cast<Transport*>(user_data);
  Impl& impl = t->impl;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // Only the server's own SETTINGS count, not its acknowledgement of ours, and `became_ready`
      // is set just on the first.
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
      // The data chunks of this frame have already gone through OnDataChunk. A gRPC reply ends
      // with a header block, so an end on DATA leaves the call without a status, even if its
      // message is complete.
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
  // From here on OnStreamClose will not retry the call.
  call->received = true;
  // Taken out of the call so that the next block, final headers or trailers, starts empty.
  auto block = std::move(call->block);
  call->block.clear();
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;

  auto stop = [&](absl::Status status) {
    impl.Stop(*call, std::move(status));
    return 0;
  };

  if (!call->got_headers) {
    int http_status = 0;
    std::string_view content_type;
    bool has_content_type = false;
    for (const auto& [k, v] : block) {
      if (k == ":status") {
        // A value that does not parse leaves 0, which fails the check for 200 below.
        std::from_chars(v.data(), v.data() + v.size(), http_status);
      } else if (k == "content-type") {
        content_type = v;
        has_content_type = true;
      }
    }
    // `got_headers` stays false, so the next block is checked as the reply's first. A 1xx block
    // that ends the stream falls through and fails as not 200.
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
      // The whole value must be a number from 0 up: "5x" stops before the end, "-1" is negative
      // and an empty value gives an error code.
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
    // Must come before the skip below, which covers this key as well. OnDataChunk uses the
    // encoding to word its error for a compressed message.
    if (k == "grpc-encoding") call->encoding = v;
    if (IsTransportField(k)) continue;
    // The wire test, not IsBinaryKey, so a value under "-bin" alone is decoded too.
    if (IsBase64OnTheWire(k)) {
      absl::StatusOr<std::string> decoded = DecodeBinaryHeader(v);
      if (!decoded.ok()) {
        return stop(absl::InternalError(absl::StrFormat("transport: malformed %s: bad base64", k)));
      }
      v = *std::move(decoded);
    }
    md.emplace_back(std::move(k), std::move(v));
  }
  if (!end) return 0;

  if (!grpc_status) return stop(absl::UnknownError("grpc: the server sent no grpc-status"));
  // An error status ends the call whatever the state of the message, since such a reply need not
  // have one. Only status 0 goes on to require exactly one complete message.
  if (*grpc_status != 0) {
    impl.Finish(*call, absl::Status(static_cast<absl::StatusCode>(*grpc_status), message));
    return 0;
  }
  // A nonzero `prefix_len` means the stream ended with part of a prefix read, for example 3 of its
  // 5 bytes.
  if (call->in_message || call->prefix_len > 0) {
    impl.Finish(*call, absl::InternalError("grpc: the reply ended inside a message"));
  } else if (!call->have_message) {
    impl.Finish(*call, absl::InternalError("grpc: the server sent no reply message"));
  } else {
    impl.Finish(*call, absl::OkStatus());
  }
  return 0;
}

// Splits the stream's bytes into gRPC messages: a prefix of one flag byte and four length bytes,
// then the body. Chunk borders can fall anywhere, so the position is kept in the call between
// invocations: `prefix_len` while a prefix is being read, `message_left` while a body is.
int ClientConn::Impl::OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id,
                                  const uint8_t* data, size_t len, void* user_data) {
  CallState* call = CallOf(session, stream_id);
  if (call == nullptr) return 0;
  Transport& t = *static_cast<Transport*>(user_data);
  Impl& impl = t.impl;
  call->received = true;
  while (len > 0) {
    if (call->in_message) {
      const std::size_t n = std::min(len, call->message_left);
      // `data` lies in the buffer of the read being processed.
      call->result.reply.Append(t.in, std::string_view(reinterpret_cast<const char*>(data), n));
      t.in_lent = true;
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
    // The prefix is still short, so this chunk is used up; the next one continues at `prefix_len`.
    if (call->prefix_len < call->prefix.size()) break;
    call->prefix_len = 0;
    const uint8_t flag = call->prefix[0];
    // The length is big-endian: bytes 0, 0, 1, 2 give 258. Widening each byte first matters, as a
    // byte of 0x80 or more shifted by 24 would overflow int.
    const std::size_t size = (std::size_t{call->prefix[1]} << 24) |
                             (std::size_t{call->prefix[2]} << 16) |
                             (std::size_t{call->prefix[3]} << 8) | std::size_t{call->prefix[4]};
    // A second complete prefix is enough to fail the call, even for an empty message. A partial
    // one is caught by OnFrameRecv when the stream ends.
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
    // Checked on the announced size, before any of the body is stored. A message of exactly the
    // maximum size passes.
    if (size > impl.options_.max_receive_message_size) {
      impl.Stop(*call, absl::ResourceExhaustedError(
                           absl::StrFormat("grpc: received message larger than max (%d vs. %d)",
                                           size, impl.options_.max_receive_message_size)));
      return 0;
    }
    // An empty message is complete at once, because no body bytes will follow to set
    // `have_message` in the branch above.
    call->message_left = size;
    call->in_message = size > 0;
    call->have_message = size == 0;
  }
  return 0;
}

// Last callback for a stream. It drops the transport's entry, even for a finished call, and then
// either queues the call again or gives it a final status.
int ClientConn::Impl::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                                    void* user_data) {
  auto* t = static_cast<Transport*>(user_data);
  Impl& impl = t->impl;
  auto it = t->streams.find(stream_id);
  if (it == t->streams.end()) return 0;
  // Holds the call alive past the erase, which may drop the map's share of it.
  std::shared_ptr<CallState> call = std::move(it->second);
  t->streams.erase(it);
  call->transport = nullptr;
  call->stream_id = -1;
  if (call->finished) return 0;
  // HTTP/2 defines REFUSED_STREAM as closed before any processing, so sending again cannot run the
  // call twice. `received` rules out a stream that has shown a reply, and `retried` limits this to
  // one more attempt.
  if (error_code == NGHTTP2_REFUSED_STREAM && !call->received && !call->retried) {
    // The server did not process it: try once more, on whatever connection is current now.
    call->retried = true;
    if (impl.state_ == State::kTransientFailure) {
      impl.Finish(*call, impl.last_error_);
      return 0;
    }
    // The front of the queue puts it ahead of calls already waiting. `call` is empty after the
    // move.
    impl.waiting_.push_front(std::move(call));
    if (impl.state_ == State::kIdle && !impl.current_) impl.Connect();
    return 0;
  }
  // A call that got its trailers is finished by now, so a close without an error here means they
  // never came.
  impl.Finish(*call,
              error_code != NGHTTP2_NO_ERROR
                  ? StatusFromReset(error_code)
                  : absl::InternalError("server closed the stream without sending trailers"));
  return 0;
}

// Only HEADERS matter here, as they open the call; without them no reply can come to finish it.
int ClientConn::Impl::OnFrameNotSend(nghttp2_session* session, const nghttp2_frame* frame,
                                     int lib_error, void* user_data) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = CallOf(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  static_cast<Transport*>(user_data)->impl.Finish(
      *call, absl::InternalError(absl::StrFormat("grpc: the call's headers were not sent: %s",
                                                 nghttp2_strerror(lib_error))));
  return 0;
}

// nghttp2 calls this as often as it has room for body bytes, with `sent` as the position. A
// request of 20005 bytes read with a length of 16384 goes out as 16384 and then 3621. The pointer
// in `source` is not owned, so the call must live as long as nghttp2 may ask for data.
ssize_t ClientConn::Impl::ReadRequest(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                      uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  const std::size_t n = std::min(length, call->request.size() - call->sent);
  std::copy_n(call->request.data() + call->sent, n, buf);
  call->sent += n;
  // Set together with the last bytes, so the frame that carries them also ends the request. An
  // empty request sets it on the first call with 0 bytes.
  if (call->sent == call->request.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace stage_wall::gateway::grpc_client
