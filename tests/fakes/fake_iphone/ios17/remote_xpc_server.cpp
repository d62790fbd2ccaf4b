/*
 * Runs the server end of an HTTP/2 session in memory and moves its bytes over a ByteStream. run
 * feeds what it reads to nghttp2, whose callbacks reassemble XPC messages into received; only then
 * does it pass them to the handler. Replies queue in the stream's outgoing buffer, from which
 * flush lets nghttp2 cut DATA frames. Callbacks report trouble through Impl::error, which run
 * checks after each round.
 */
#include "fakes/fake_iphone/ios17/remote_xpc_server.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

namespace fake_iphone::ios17 {

namespace {

// The receive window of each stream, 1 MiB; in HTTP/2 this setting does not change the window of
// the whole connection.
constexpr std::uint32_t initial_window = 1048576;

struct StreamState {
  std::vector<std::uint8_t> incoming;  // bytes of a message still arriving
  std::deque<std::uint8_t> outgoing;   // DATA waiting to be framed
  bool responded = false;              // our HEADERS are queued
};

}  // namespace

struct RemoteXpcServer::Impl {
  ByteStream& stream;
  MessageHandler on_message;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, StreamState> streams;
  std::deque<std::pair<std::int32_t, XpcMessage>> received;
  std::string error;

  Impl(ByteStream& s, MessageHandler handler) : stream(s), on_message(std::move(handler)) {}

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t length, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    auto& buffer = self->streams[stream_id].incoming;
    buffer.insert(buffer.end(), data, data + length);
    // DATA frames need not line up with messages, so whole messages are taken off the front and
    // the rest waits. If 14 bytes hold a 10-byte message and 4 bytes of the next, 10 are erased
    // and 4 stay.
    for (;;) {
      auto result = decode_xpc_message(buffer);
      if (result.status == XpcDecodeResult::Status::incomplete) break;
      if (result.status == XpcDecodeResult::Status::malformed) {
        self->error = "malformed XPC message on stream " + std::to_string(stream_id) + ": " + result.error;
        // Only queued here; run flushes it before returning the error. Messages decoded earlier in
        // the same read still reach the handler.
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
        buffer.clear();
        break;
      }
      self->received.emplace_back(stream_id, std::move(result.message));
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(result.consumed));
    }
    return 0;
  }

  // A GOAWAY carrying an error means nghttp2 found the host breaking the protocol.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR && self->error.empty())
      self->error = std::string("HTTP/2 protocol error: ") + nghttp2_http2_strerror(frame->goaway.error_code);
    return 0;
  }

  // Drops the stream's half-received message and any unsent output.
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    static_cast<Impl*>(user_data)->streams.erase(stream_id);
    return 0;
  }

  static ssize_t read_outgoing(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t*, nghttp2_data_source*, void* user_data) {
    auto* self = static_cast<Impl*>(user_data);
    auto found = self->streams.find(stream_id);
    // Deferring makes nghttp2 stop asking until send resumes the stream. The end-of-data flag is
    // not set, so the stream stays open for later messages.
    if (found == self->streams.end() || found->second.outgoing.empty()) return NGHTTP2_ERR_DEFERRED;
    auto& out = found->second.outgoing;
    // With 20000 bytes waiting and a length of 16384, this call hands over 16384 and the next has
    // 3616 left.
    std::size_t n = std::min(length, out.size());
    std::copy_n(out.begin(), n, buf);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<ssize_t>(n);
  }

  // Writes until nghttp2 has nothing more to send. Each block is written at once because it is
  // valid only until the next mem_send call. A failed write leaves error as it was, so a host that
  // has gone away counts as an orderly end.
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        error = std::string("HTTP/2 send failed: ") + nghttp2_strerror(static_cast<int>(n));
        return false;
      }
      if (n == 0) return true;
      if (!stream.write_all({data, static_cast<std::size_t>(n)})) return false;
    }
  }

  void send(std::int32_t stream_id, const XpcMessage& message) {
    auto& state = streams[stream_id];
    auto bytes = encode_xpc_message(message);
    state.outgoing.insert(state.outgoing.end(), bytes.begin(), bytes.end());
    // A stream can have one response, so only the first message submits it; later ones wake the
    // deferred provider. If the first is still unsent, resuming has no effect and both go out
    // through the same provider.
    if (!state.responded) {
      state.responded = true;
      nghttp2_data_provider provider{};
      provider.read_callback = read_outgoing;
      nghttp2_submit_response(session, stream_id, nullptr, 0, &provider);
    } else {
      nghttp2_session_resume_data(session, stream_id);
    }
  }
};

// nghttp2 copies the callbacks and options into the session, so both are freed here. The session
// keeps the Impl pointer for its callbacks, which is why Impl sits at a fixed heap address.
RemoteXpcServer::RemoteXpcServer(ByteStream& stream, MessageHandler on_message)
    : impl_(std::make_unique<Impl>(stream, std::move(on_message))) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Impl::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Impl::on_frame_send);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_no_http_messaging(option, 1);
  nghttp2_session_server_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
}

RemoteXpcServer::~RemoteXpcServer() { nghttp2_session_del(impl_->session); }

void RemoteXpcServer::send(std::int32_t stream_id, const XpcMessage& message) { impl_->send(stream_id, message); }

std::string RemoteXpcServer::run() {
  Impl& s = *impl_;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window},
  };
  // SETTINGS must be the first frame a server sends, so it is flushed before anything is read.
  nghttp2_submit_settings(s.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (!s.flush()) return s.error;
  std::vector<std::uint8_t> buffer(16384);
  while (nghttp2_session_want_read(s.session) || nghttp2_session_want_write(s.session)) {
    std::size_t n = s.stream.read_some(buffer);
    if (n == 0) break;
    ssize_t used = nghttp2_session_mem_recv(s.session, buffer.data(), n);
    if (used < 0) {
      s.flush();  // the GOAWAY nghttp2 queued, when it can still go out
      return std::string("HTTP/2 protocol error: ") + nghttp2_strerror(static_cast<int>(used));
    }
    while (!s.received.empty()) {
      auto [stream_id, message] = std::move(s.received.front());
      // The message is moved out and removed before the handler runs; replies it queues leave in
      // the flush below.
      s.received.pop_front();
      s.on_message(*this, stream_id, message);
    }
    // Flushing comes before the error check so that a queued reset or GOAWAY still reaches the
    // host.
    if (!s.flush()) break;
    if (!s.error.empty()) return s.error;
  }
  return s.error;
}

}  // namespace fake_iphone::ios17
