/*
 * Runs an HTTP/2 client session over a ByteStream, with nghttp2 doing the protocol and no thread
 * of its own. Outgoing bytes wait in a per-stream outbox until nghttp2 pulls them through
 * read_outbox; incoming bytes pass through HeadersFirst into nghttp2, whose callbacks fill the
 * per-stream inboxes. Input is read while a caller is inside send() or wait(), or is handed in
 * through feed(). The first failure is kept and is thrown by later calls that check for it.
 */
#include "velorin/ios/remotexpc/http2_connection.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <set>

#include <fmt/format.h>

namespace velorin::ios {
namespace {

constexpr std::int32_t our_initial_window = 1 << 20;
// A connection's window starts at 65535 bytes and SETTINGS cannot change it, so this increment of
// 983041 lifts it to the same 1048576 bytes as each stream's.
constexpr std::int32_t connection_window_increment = (1 << 20) - 65535;

// Devices answer on a stream with DATA alone, while nghttp2 wants the stream's HEADERS
// first. Watching the frame boundaries, this puts an empty HEADERS frame in front of the
// first DATA frame of a stream that had none, and passes everything else through as is.
class HeadersFirst {
 public:
  // Input may be cut anywhere, even inside a frame header, so the parsing position lives in the
  // members and carries over to the next call.
  Bytes pass(std::span<const std::uint8_t> in) {
    Bytes out;
    // Leaves room for one inserted header; more of them just make the buffer grow.
    out.reserve(in.size() + 9);
    for (std::size_t i = 0; i < in.size();) {
      if (payload_left_ > 0) {
        const std::size_t n = std::min<std::size_t>(payload_left_, in.size() - i);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + n));
        payload_left_ -= n;
        i += n;
        continue;
      }
      header_[header_fill_++] = in[i++];
      // An HTTP/2 frame header is 9 bytes. Until all have arrived nothing is passed on, because an
      // inserted frame has to go before them.
      if (header_fill_ < 9) continue;
      header_fill_ = 0;
      // The length is 24 bits, big-endian: 00 40 00 means 16384 payload bytes.
      const std::uint32_t length = (header_[0] << 16) | (header_[1] << 8) | header_[2];
      const std::uint8_t type = header_[3];
      // The top bit of the stream number is reserved and is masked off.
      const std::uint32_t stream = ((header_[5] & 0x7fu) << 24) | (header_[6] << 16) | (header_[7] << 8) | header_[8];
      if (type == NGHTTP2_HEADERS) with_headers_.insert(stream);
      // Odd numbers are streams opened by the client, which is this side.
      if (type == NGHTTP2_DATA && stream % 2 == 1 && !with_headers_.count(stream)) {
        with_headers_.insert(stream);
        const std::uint8_t headers[9] = {0,
                                         0,
                                         0,
                                         NGHTTP2_HEADERS,
                                         NGHTTP2_FLAG_END_HEADERS,
                                         static_cast<std::uint8_t>(stream >> 24),
                                         static_cast<std::uint8_t>(stream >> 16),
                                         static_cast<std::uint8_t>(stream >> 8),
                                         static_cast<std::uint8_t>(stream)};
        out.insert(out.end(), headers, headers + 9);
      }
      out.insert(out.end(), header_, header_ + 9);
      // The payload is then copied through unparsed. A length of 0 leads straight to the next
      // header.
      payload_left_ = length;
    }
    return out;
  }

 private:
  std::uint8_t header_[9] = {};
  std::size_t header_fill_ = 0;
  std::size_t payload_left_ = 0;
  std::set<std::uint32_t> with_headers_;
};

}  // namespace

struct Http2Connection::Impl {
  // Bytes before offset have already gone to nghttp2. deferred means that read_outbox found
  // nothing to send and nghttp2 will not ask again until it is resumed.
  struct Outbox {
    Bytes data;
    std::size_t offset = 0;
    bool deferred = false;
  };

  ByteStream& stream;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, Outbox> outboxes;
  std::map<std::int32_t, Bytes> inboxes;
  std::string failure;
  std::string last_error;  // nghttp2's own words for what it rejected
  HeadersFirst headers_first;

  explicit Impl(ByteStream& s) : stream(s) {}

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  void check() const {
    if (!failure.empty()) throw DeviceError(failure);
  }

  void fail(std::string why) {
    // The first reason wins, so a specific one set in a callback is not replaced by the general
    // error that follows from it.
    if (failure.empty()) failure = std::move(why);
  }

  void flush() {
    Bytes out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session, &data);
      if (n < 0) {
        fail(fmt::format("HTTP/2 session failed: {}", nghttp2_strerror(static_cast<int>(n))));
        check();
      }
      if (n == 0) break;
      // nghttp2's buffer is valid only until the next mem_send call, so the bytes are gathered
      // here and written in one go.
      out.insert(out.end(), data, data + n);
    }
    if (!out.empty()) stream.write(out);
  }

  void feed(std::span<const std::uint8_t> raw) {
    check();
    const Bytes bytes = headers_first.pass(raw);
    const ssize_t r = nghttp2_session_mem_recv(session, bytes.data(), bytes.size());
    if (r < 0) fail(fmt::format("HTTP/2 protocol error from the device: {}", nghttp2_strerror(static_cast<int>(r))));
    try {
      flush();  // acknowledgements, window updates, or our GOAWAY after an error
    } catch (const DeviceError&) {
      // When the device has broken the protocol, a failed write of our GOAWAY matters less: the
      // recorded failure is thrown below instead.
      if (failure.empty()) throw;
    }
    // nghttp2 ends a session it finds fault with by itself: it then neither reads nor writes.
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session))
      fail(fmt::format("HTTP/2 protocol error from the device: {}",
                       last_error.empty() ? std::string("the session ended") : last_error));
    check();
  }

  static int on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* user) {
    static_cast<Impl*>(user)->last_error.assign(msg, len);
    return 0;
  }

  static ssize_t read_outbox(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->outboxes.find(stream_id);
    if (it == self->outboxes.end()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    Outbox& box = it->second;
    const std::size_t left = box.data.size() - box.offset;
    // Deferring keeps the stream open with nothing to send, whereas the EOF flag would end our
    // side of it.
    if (left == 0) {
      box.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const std::size_t n = std::min(left, length);
    std::memcpy(buf, box.data.data() + box.offset, n);
    box.offset += n;
    if (box.offset == box.data.size()) {
      // Emptying the outbox is also the signal that send() waits for.
      box.data.clear();
      box.offset = 0;
    }
    return static_cast<ssize_t>(n);
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->inboxes.find(stream_id);
    if (it == self->inboxes.end()) return 0;  // a stream nobody reads
    // nghttp2 reopens the flow-control window by itself as data arrives, whether or not anyone has
    // read the inbox, so this limit is what bounds the memory.
    if (it->second.size() + len > max_inbox) {
      self->fail(fmt::format("the device sent more than {} unread bytes on HTTP/2 stream {}", max_inbox, stream_id));
      // This makes mem_recv return an error in feed(), where the message set above is kept.
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    it->second.insert(it->second.end(), data, data + len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Callbacks are called from C code, so they record the failure and leave the throwing to
    // check().
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->fail(fmt::format("the device ended the HTTP/2 session (GOAWAY, error code {})", frame->goaway.error_code));
    } else if (frame->hd.type == NGHTTP2_RST_STREAM && self->outboxes.count(frame->hd.stream_id)) {
      self->fail(fmt::format("the device reset HTTP/2 stream {} (error code {})", frame->hd.stream_id,
                             frame->rst_stream.error_code));
    }
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Just streams made by open_stream have an outbox; the closing of others is ignored.
    if (self->outboxes.count(stream_id))
      self->fail(fmt::format("HTTP/2 stream {} was closed (error code {})", stream_id, error_code));
    return 0;
  }
};

// Creates the nghttp2 session and sends the opening bytes at once, so constructing already writes
// to the stream. The ByteStream is held by reference and must outlive this object.
Http2Connection::Http2Connection(ByteStream& stream) : impl_(std::make_unique<Impl>(stream)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_close);
  nghttp2_session_callbacks_set_error_callback2(callbacks, &Impl::on_error);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // RemoteXPC streams carry no HTTP messages: no pseudo-headers, no status, no end.
  nghttp2_option_set_no_http_messaging(option, 1);
  const int rv = nghttp2_session_client_new2(&impl_->session, callbacks, impl_.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw DeviceError(fmt::format("HTTP/2 set-up failed: {}", nghttp2_strerror(rv)));

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(our_initial_window)},
  };
  // Submitting only queues the frames; flush() writes them, after the client preface that nghttp2
  // puts in front.
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_submit_window_update(impl_->session, NGHTTP2_FLAG_NONE, 0, connection_window_increment);
  impl_->flush();
}

Http2Connection::~Http2Connection() = default;

std::int32_t Http2Connection::open_stream() {
  impl_->check();
  // A stream number of -1 has nghttp2 choose the next free one, which it returns.
  const std::int32_t id = nghttp2_submit_headers(impl_->session, NGHTTP2_FLAG_NONE, -1, nullptr, nullptr, 0, nullptr);
  if (id < 0) throw DeviceError(fmt::format("opening an HTTP/2 stream failed: {}", nghttp2_strerror(id)));
  // The stream exists once its HEADERS frame is out; only then can data be attached.
  impl_->flush();
  // The outbox has to exist before data is submitted, as read_outbox would otherwise answer EOF
  // and end our side. The inbox entry makes on_data keep what arrives.
  impl_->outboxes[id];
  impl_->inboxes[id];
  nghttp2_data_provider provider{};
  provider.read_callback = &Impl::read_outbox;
  const int rv = nghttp2_submit_data(impl_->session, NGHTTP2_FLAG_NONE, id, &provider);
  if (rv != 0) throw DeviceError(fmt::format("opening an HTTP/2 stream failed: {}", nghttp2_strerror(rv)));
  // The outbox is still empty, so this flush leaves the stream deferred until the first send().
  impl_->flush();
  return id;
}

void Http2Connection::send(std::int32_t stream_id, std::span<const std::uint8_t> data) {
  impl_->check();
  auto it = impl_->outboxes.find(stream_id);
  if (it == impl_->outboxes.end()) throw DeviceError(fmt::format("HTTP/2 stream {} is not open", stream_id));
  it->second.data.insert(it->second.data.end(), data.begin(), data.end());
  // nghttp2 does not poll a deferred stream, so without the resume the new bytes would stay in the
  // outbox.
  if (it->second.deferred) {
    it->second.deferred = false;
    nghttp2_session_resume_data(impl_->session, stream_id);
  }
  impl_->flush();
  // Whatever the device's window held back goes out as its window updates arrive.
  const Deadline deadline = deadline_in(std::chrono::seconds(10));
  // The iterator stays valid, since map insertions do not disturb it and no code here erases
  // outboxes. Data that arrives meanwhile is kept in the inboxes. One deadline covers the whole
  // loop.
  while (!it->second.data.empty()) {
    Bytes buf(16384);
    const std::size_t n = impl_->stream.read(buf, deadline);
    if (n == 0) throw DeviceError(DeviceErrorCode::timeout, "timed out waiting for the device's HTTP/2 window");
    impl_->feed(std::span(buf.data(), n));
  }
}

// Asking for an unknown stream creates its inbox, and from then on on_data stores that stream's
// bytes. The reference is to the live buffer, so the caller removes what it has used.
Bytes& Http2Connection::inbox(std::int32_t stream_id) { return impl_->inboxes[stream_id]; }

bool Http2Connection::wait(const std::function<bool()>& done, Deadline deadline) {
  Bytes buf(16384);
  for (;;) {
    // The order matters: a recorded failure throws even if done() would hold, and done() is tried
    // before reading, so data that is already here does not wait for more. False means that the
    // read brought nothing before the deadline.
    impl_->check();
    if (done()) return true;
    const std::size_t n = impl_->stream.read(buf, deadline);
    if (n == 0) return false;
    impl_->feed(std::span(buf.data(), n));
  }
}

void Http2Connection::feed(std::span<const std::uint8_t> bytes) { impl_->feed(bytes); }

}  // namespace velorin::ios
