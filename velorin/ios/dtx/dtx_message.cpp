/*
 * Converts DTX messages to and from their little-endian wire form and rebuilds them from a byte
 * stream. Encoding runs from encode_message through encode_aux and gives a single fragment. On the
 * way in, MessageReader::next pulls bytes into buffer_, take_fragment cuts whole fragments out of
 * it, and decode_message_body, with decode_aux and AuxReader, turns a finished body into a Message
 * queued in ready_. Messages in several fragments wait in partial_ until their last piece. Sizes
 * read from the wire are compared with the bytes present before they are used, and a mismatch
 * throws.
 */
#include "velorin/ios/dtx/dtx_message.h"

#include <cstring>

#include <fmt/format.h>

namespace velorin::ios::dtx {
namespace {

// Tags ahead of the auxiliary values, written as 32 bits. Strings and buffers follow with a 32-bit
// length and their bytes, numbers with 4 or 8 bytes, a null with nothing.
enum AuxType : std::uint32_t {
  aux_string = 1,
  aux_buffer = 2,
  aux_int32 = 3,
  aux_int64 = 6,
  aux_double = 9,
  aux_null = 10,
};
constexpr std::uint32_t aux_dictionary_magic = 0x1f0;

// Shifting fixes the byte order whatever the host uses: 0x1f0 goes out as F0 01 00 00.
void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The get helpers check no bounds: callers must first make sure that the bytes from at onwards are
// there.
std::uint16_t get16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
std::uint32_t get32(std::span<const std::uint8_t> p, std::size_t at) {
  std::uint32_t v = 0;
  // The cast comes before the shift so that a top byte of 0x80 or more does not move into the sign
  // bit of an int. Bytes 79 5B 3D 1F give 0x1F3D5B79.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[at + i]) << (8 * i);
  return v;
}
std::uint64_t get64(std::span<const std::uint8_t> p, std::size_t at) {
  return get32(p, at) | (static_cast<std::uint64_t>(get32(p, at + 4)) << 32);
}

// Cursor over the argument bytes behind the 16-byte dictionary header. pos_ moves only in take(),
// which keeps it at or below data_.size(). The reader holds a view, so the bytes must outlive it;
// the values it returns are copies.
class AuxReader {
 public:
  explicit AuxReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return pos_ == data_.size(); }

  AuxValue value() {
    const std::uint32_t type = u32("an argument type");
    // Only the low byte picks the kind, so 0x103 reads as a 32-bit integer. The error for an
    // unknown kind shows the full word.
    switch (type & 0xff) {
      case aux_null: return AuxNull{};
      case aux_int32: return static_cast<std::int32_t>(u32("a 32-bit argument"));
      case aux_int64: {
        auto b = take(8, "a 64-bit argument");
        return static_cast<std::int64_t>(get64(b, 0));
      }
      case aux_double: {
        auto b = take(8, "a double argument");
        const std::uint64_t bits = get64(b, 0);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      }
      case aux_string: {
        const std::uint32_t n = u32("a string argument length");
        auto b = take(n, "a string argument");
        return std::string(b.begin(), b.end());
      }
      case aux_buffer: {
        const std::uint32_t n = u32("a buffer argument length");
        auto b = take(n, "a buffer argument");
        return Bytes(b.begin(), b.end());
      }
      default: throw ProtocolError(fmt::format("unknown DTX argument type 0x{:x}", type));
    }
  }

 private:
  std::uint32_t u32(const char* what) { return get32(take(4, what), 0); }
  std::span<const std::uint8_t> take(std::size_t n, const char* what) {
    // Comparing with what is left, instead of adding n to pos_, keeps a huge length from wrapping
    // round. With 10 bytes held and pos_ at 6, n may be at most 4.
    if (n > data_.size() - pos_)
      throw ProtocolError(
          fmt::format("truncated DTX arguments: {} needs {} bytes, {} left", what, n, data_.size() - pos_));
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

Bytes encode_aux(const std::vector<AuxValue>& aux) {
  // Without arguments even the dictionary header is left out; decode_aux accepts the same empty
  // form.
  if (aux.empty()) return {};
  Bytes body;
  for (const auto& value : aux) {
    put32(body, aux_null);  // every argument is keyed by a null
    std::visit(
        [&body](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, AuxNull>) {
            put32(body, aux_null);
          } else if constexpr (std::is_same_v<T, std::int32_t>) {
            put32(body, aux_int32);
            put32(body, static_cast<std::uint32_t>(x));
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            put32(body, aux_int64);
            put64(body, static_cast<std::uint64_t>(x));
          } else if constexpr (std::is_same_v<T, double>) {
            std::uint64_t bits;
            std::memcpy(&bits, &x, 8);
            put32(body, aux_double);
            put64(body, bits);
          } else {
            // Strings and buffers share one layout and differ only in the tag. The text abc takes
            // 4 + 4 + 3 bytes, with no padding or terminator.
            put32(body, std::is_same_v<T, std::string> ? aux_string : aux_buffer);
            put32(body, static_cast<std::uint32_t>(x.size()));
            body.insert(body.end(), x.begin(), x.end());
          }
        },
        value);
  }
  Bytes out;
  put32(out, aux_dictionary_magic);
  put32(out, 0);
  // The length counts keys and values but not this 16-byte header. One 32-bit argument takes 4
  // bytes for its key, 4 for its tag and 4 for its value: a length of 12, and 28 bytes in all.
  put64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<AuxValue> decode_aux(std::span<const std::uint8_t> aux) {
  std::vector<AuxValue> out;
  if (aux.empty()) return out;
  if (aux.size() < 16) throw ProtocolError(fmt::format("truncated DTX argument header: {} bytes", aux.size()));
  const std::uint32_t magic = get32(aux, 0);
  if ((magic & 0xff) != 0xf0) throw ProtocolError(fmt::format("bad DTX argument dictionary magic 0x{:x}", magic));
  const std::uint64_t length = get64(aux, 8);
  // The size check above keeps this subtraction from wrapping. Bytes past the declared length are
  // ignored.
  if (length > aux.size() - 16)
    throw ProtocolError(fmt::format("DTX arguments declare {} bytes, {} are there", length, aux.size() - 16));
  AuxReader r(aux.subspan(16, length));
  // Each pass needs a key and a value, so a lone key at the end throws as truncated. Each read
  // takes at least a 4-byte tag, so the loop ends.
  while (!r.done()) {
    r.value();  // the key: always a null in practice, and never used
    out.push_back(r.value());
  }
  return out;
}

Bytes encode_message(const Message& m) {
  const Bytes aux = encode_aux(m.aux);
  // Covers everything after the fragment header. Without arguments, a 10-byte payload gives 26
  // here and 58 bytes on the wire.
  const std::size_t body = payload_header_size + aux.size() + m.payload.size();
  Bytes out;
  out.reserve(fragment_header_size + body);
  put32(out, fragment_magic);
  put32(out, fragment_header_size);
  put32(out, 1u << 16);  // fragment 0 of 1
  put32(out, static_cast<std::uint32_t>(body));
  put32(out, m.identifier);
  put32(out, m.conversation_index);
  put32(out, static_cast<std::uint32_t>(m.channel));
  put32(out, m.expects_reply ? 1 : 0);
  put32(out, m.type);
  put32(out, static_cast<std::uint32_t>(aux.size()));
  put32(out, static_cast<std::uint32_t>(aux.size() + m.payload.size()));
  put32(out, 0);
  out.insert(out.end(), aux.begin(), aux.end());
  out.insert(out.end(), m.payload.begin(), m.payload.end());
  return out;
}

FragmentHeader decode_fragment_header(std::span<const std::uint8_t> b) {
  if (b.size() < fragment_header_size)
    throw ProtocolError(fmt::format("truncated DTX fragment header: {} bytes", b.size()));
  const std::uint32_t magic = get32(b, 0);
  if (magic != fragment_magic) throw ProtocolError(fmt::format("bad DTX fragment magic 0x{:08x}", magic));
  FragmentHeader h;
  h.header_size = get32(b, 4);
  h.index = get16(b, 8);
  h.count = get16(b, 10);
  h.data_size = get32(b, 12);
  h.identifier = get32(b, 16);
  h.conversation_index = get32(b, 20);
  h.channel = static_cast<std::int32_t>(get32(b, 24));
  h.flags = get32(b, 28);
  // A header longer than 32 bytes is accepted, and take_fragment skips the extra bytes by starting
  // the body at header_size.
  if (h.header_size < fragment_header_size || h.header_size > max_header_size)
    throw ProtocolError(fmt::format("DTX fragment header size {} is out of range", h.header_size));
  if (h.count == 0 || h.index >= h.count)
    throw ProtocolError(fmt::format("DTX fragment {} of {} is out of range", h.index, h.count));
  if (h.data_size > max_message_size)
    throw ProtocolError(
        fmt::format("DTX fragment of {} bytes exceeds the {}-byte limit", h.data_size, max_message_size));
  return h;
}

Message decode_message_body(const FragmentHeader& h, std::span<const std::uint8_t> body) {
  if (body.size() < payload_header_size)
    throw ProtocolError(fmt::format("truncated DTX message: {} bytes", body.size()));
  Message m;
  m.identifier = h.identifier;
  m.conversation_index = h.conversation_index;
  m.channel = h.channel;
  m.expects_reply = (h.flags & 1) != 0;
  m.type = get32(body, 0) & 0xff;
  const std::uint32_t aux_size = get32(body, 4);
  const std::uint32_t total = get32(body, 8);
  // The match must be exact, so missing and surplus bytes are both refused. Together with the next
  // check it keeps the two subspan calls below inside the body.
  if (total != body.size() - payload_header_size)
    throw ProtocolError(fmt::format("DTX message declares {} bytes after its header, {} are there", total,
                                  body.size() - payload_header_size));
  if (aux_size > total)
    throw ProtocolError(fmt::format("DTX arguments of {} bytes exceed the message's {}", aux_size, total));
  if (m.type > message_type::compressed) throw ProtocolError(fmt::format("unknown DTX message type {}", m.type));
  if (m.type == message_type::compressed) throw ProtocolError("compressed DTX messages are not supported");
  m.aux = decode_aux(body.subspan(payload_header_size, aux_size));
  auto payload = body.subspan(payload_header_size + aux_size);
  m.payload.assign(payload.begin(), payload.end());
  return m;
}

// Returns false with the buffer untouched while more bytes are needed. True means that a fragment
// was consumed, not that a message is ready: it may only have started or extended an entry in
// partial_.
bool MessageReader::take_fragment() {
  if (buffer_.size() < fragment_header_size) return false;
  const FragmentHeader h = decode_fragment_header(buffer_);
  // The first fragment of several only announces the total size; the others carry it.
  const std::size_t body_size = (h.index == 0 && h.count > 1) ? 0 : h.data_size;
  const std::size_t need = h.header_size + body_size;
  if (buffer_.size() < need) return false;
  std::span<const std::uint8_t> body(buffer_.data() + h.header_size, body_size);
  // Conversation index 1 with identifier 5 gives 0x100000005, so messages that share an identifier
  // in different conversations are assembled apart.
  const std::uint64_t key = (static_cast<std::uint64_t>(h.conversation_index) << 32) | h.identifier;

  if (h.count == 1) {
    ready_.push_back(decode_message_body(h, body));
  } else if (h.index == 0) {
    if (partial_.size() >= max_messages_in_assembly)
      throw ProtocolError(
          fmt::format("more than {} DTX messages arrive in fragments at once", max_messages_in_assembly));
    if (partial_.count(key)) throw ProtocolError(fmt::format("DTX message {} starts twice", h.identifier));
    Partial p;
    p.first = h;
    partial_.emplace(key, std::move(p));
  } else {
    // Say index 0 announced 100 bytes, index 1 brings 60 and index 2 brings 40. next_index goes
    // from 1 to 2 to 3, where it equals the count and the body has its 100 bytes.
    auto it = partial_.find(key);
    if (it == partial_.end()) throw ProtocolError(fmt::format("DTX fragment for unknown message {}", h.identifier));
    Partial& p = it->second;
    if (h.index != p.next_index || h.count != p.first.count)
      throw ProtocolError(fmt::format("DTX fragment {} of message {} is out of order", h.index, h.identifier));
    if (p.body.size() + body.size() > p.first.data_size)
      throw ProtocolError(
          fmt::format("DTX message {} grows beyond its announced {} bytes", h.identifier, p.first.data_size));
    // The cap applies to all unfinished messages together, so several that are each within their
    // announced size can still exceed it.
    std::size_t held = body.size();
    for (const auto& [k, other] : partial_) held += other.body.size();
    if (held > max_message_size)
      throw ProtocolError(fmt::format("DTX messages in fragments hold more than {} bytes", max_message_size));
    p.body.insert(p.body.end(), body.begin(), body.end());
    ++p.next_index;
    if (p.next_index == p.first.count) {
      if (p.body.size() != p.first.data_size)
        throw ProtocolError(fmt::format("DTX message {} has {} of its announced {} bytes", h.identifier, p.body.size(),
                                      p.first.data_size));
      // Header and body are taken out before the erase, which destroys the entry that p refers to.
      FragmentHeader whole = p.first;
      Bytes assembled = std::move(p.body);
      partial_.erase(it);
      ready_.push_back(decode_message_body(whole, assembled));
    }
  }
  // This comes last because body is a view into buffer_. It also means that a fragment refused by
  // a throw stays in the buffer.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(need));
  return true;
}

// Serves queued messages first, then fragments already buffered, and reads the stream only when
// neither yields anything. A message that has already arrived is therefore returned without
// consulting the deadline.
std::optional<Message> MessageReader::next(Deadline deadline) {
  Bytes chunk(64 * 1024);
  for (;;) {
    if (!ready_.empty()) {
      Message m = std::move(ready_.front());
      ready_.pop_front();
      return m;
    }
    if (take_fragment()) continue;
    const std::size_t n = stream_.read(chunk, deadline);
    // Unfinished data stays in buffer_ and partial_, so a later call carries on from the same
    // point.
    if (n == 0) return std::nullopt;
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

}  // namespace velorin::ios::dtx
