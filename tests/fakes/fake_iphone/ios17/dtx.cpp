/*
 * Converts developer tools messages to and from their wire bytes. Encoding builds one body and
 * sends it whole or cut into fragments that repeat the message's header fields. DtxReader goes the
 * other way: it reads one header at a time, gathers pieces in partial_ by identifier, passes a
 * complete body to decode_dtx_body() and then adds the header fields. Malformed input gives
 * nullopt and a reason; the stream may then no longer stand at a header, so reading should stop
 * there.
 */
#include "fakes/fake_iphone/ios17/dtx.h"

#include <algorithm>
#include <cstring>

namespace fake_iphone::ios17 {

namespace {

constexpr std::uint8_t magic[4] = {0x79, 0x5B, 0x3D, 0x1F};
constexpr std::size_t header_size = 32;
constexpr std::size_t payload_header_size = 16;
constexpr std::size_t aux_header_size = 16;
// Limits how many extra header bytes a peer can make next() allocate and read.
constexpr std::size_t max_header_size = 4096;

// Least significant byte first: 0x1234 goes out as 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to unsigned 32 bits before shifting; as a plain int, a top byte of 0x80
  // or more would run into the sign bit.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint64_t get64(const std::uint8_t* p) { return get32(p) | (std::uint64_t{get32(p + 4)} << 32); }

void put_header(std::vector<std::uint8_t>& out, const DtxMessage& m, std::uint16_t index, std::uint16_t count,
                std::uint32_t size) {
  out.insert(out.end(), magic, magic + 4);
  put32(out, header_size);
  put16(out, index);
  put16(out, count);
  put32(out, size);
  put32(out, m.identifier);
  put32(out, m.conversation_index);
  // A negative channel code is sent as its two's complement bits, and next() casts it back.
  put32(out, static_cast<std::uint32_t>(m.channel_code));
  put32(out, m.expects_reply ? 1 : 0);
}

// Writes each argument as a null key followed by its kind and value, with no padding. An int32 of
// 5 takes 12 bytes: the words 10, 3 and 5.
std::vector<std::uint8_t> encode_aux(const std::vector<DtxAux>& aux) {
  std::vector<std::uint8_t> out;
  for (const auto& a : aux) {
    put32(out, static_cast<std::uint32_t>(DtxAux::Kind::null));  // entries have no keys
    put32(out, static_cast<std::uint32_t>(a.kind));
    switch (a.kind) {
      case DtxAux::Kind::string:
      case DtxAux::Kind::buffer:
        put32(out, static_cast<std::uint32_t>(a.bytes.size()));
        out.insert(out.end(), a.bytes.begin(), a.bytes.end());
        break;
      case DtxAux::Kind::int32:
        put32(out, static_cast<std::uint32_t>(a.integer));
        break;
      case DtxAux::Kind::int64:
        put64(out, static_cast<std::uint64_t>(a.integer));
        break;
      case DtxAux::Kind::real: {
        std::uint64_t bits = 0;
        // Copies the bit pattern of the double, which is then written little-endian like any
        // 64-bit number.
        std::memcpy(&bits, &a.real, 8);
        put64(out, bits);
        break;
      }
      case DtxAux::Kind::null:
        break;
    }
  }
  return out;
}

// nullopt_t converts to whichever optional the caller returns; error may be null when the caller
// wants no reason.
std::nullopt_t reject(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

bool reject_entry(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// One typed entry of the auxiliary area; false when it does not fit or is unknown.
bool read_aux_entry(std::span<const std::uint8_t>& in, DtxAux& out, std::string* error) {
  if (in.size() < 4) return reject_entry(error, "truncated auxiliary entry");
  std::uint32_t kind = get32(in.data());
  in = in.subspan(4);
  // Checks the remaining bytes before every read. reject_entry() returns false, so a failed check
  // records the reason and yields false in one expression.
  auto need = [&](std::size_t n) {
    return in.size() >= n || reject_entry(error, "truncated auxiliary value");
  };
  out = {};
  switch (kind) {
    case 1:
    case 2: {
      if (!need(4)) return false;
      std::uint32_t length = get32(in.data());
      in = in.subspan(4);
      // The announced length is compared with what is really left before anything is copied, so a
      // huge value fails here without an allocation.
      if (!need(length)) return false;
      out.kind = kind == 1 ? DtxAux::Kind::string : DtxAux::Kind::buffer;
      out.bytes.assign(in.begin(), in.begin() + length);
      in = in.subspan(length);
      return true;
    }
    case 3:
      if (!need(4)) return false;
      out.kind = DtxAux::Kind::int32;
      // Goes through the signed 32-bit type so that the sign carries over: 0xffffffff becomes -1.
      out.integer = static_cast<std::int32_t>(get32(in.data()));
      in = in.subspan(4);
      return true;
    case 4:  // 64-bit value some peers write with this tag
    case 6:
      if (!need(8)) return false;
      out.kind = DtxAux::Kind::int64;
      out.integer = static_cast<std::int64_t>(get64(in.data()));
      in = in.subspan(8);
      return true;
    case 9: {
      if (!need(8)) return false;
      std::uint64_t bits = get64(in.data());
      out.kind = DtxAux::Kind::real;
      std::memcpy(&out.real, &bits, 8);
      in = in.subspan(8);
      return true;
    }
    // Null has no value bytes; keys written by encode_aux() take this path.
    case 10:
      out.kind = DtxAux::Kind::null;
      return true;
    default:
      return reject_entry(error, "unknown auxiliary type " + std::to_string(kind));
  }
}

}  // namespace

std::vector<std::uint8_t> encode_dtx_message(const DtxMessage& message, std::size_t max_fragment_body) {
  std::vector<std::uint8_t> aux = encode_aux(message.aux);
  // With no arguments the area is left out together with its header. One int32 argument gives 16 +
  // 12 = 28.
  std::size_t aux_length = aux.empty() ? 0 : aux_header_size + aux.size();
  std::vector<std::uint8_t> body;
  put32(body, message.type);
  put32(body, static_cast<std::uint32_t>(aux_length));
  // Covers the auxiliary area and the payload but not this 16-byte header: 28 bytes of arguments
  // and a payload of 100 give 128, in a body of 144.
  put32(body, static_cast<std::uint32_t>(aux_length + message.payload.size()));
  put32(body, 0);
  if (!aux.empty()) {
    put32(body, 0x1f0);
    put32(body, 0);
    put32(body, static_cast<std::uint32_t>(aux.size()));
    put32(body, 0);
    body.insert(body.end(), aux.begin(), aux.end());
  }
  body.insert(body.end(), message.payload.begin(), message.payload.end());

  std::vector<std::uint8_t> out;
  if (max_fragment_body == 0 || body.size() <= max_fragment_body) {
    put_header(out, message, 0, 1, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }
  // Rounds up: a body of 250 with a limit of 100 gives (250 + 99) / 100 = 3 pieces of 100, 100 and
  // 50.
  std::size_t pieces = (body.size() + max_fragment_body - 1) / max_fragment_body;
  // The header-only first fragment counts too, so those 3 pieces are sent with a count of 4 and
  // indexes 1 to 3.
  auto count = static_cast<std::uint16_t>(pieces + 1);
  put_header(out, message, 0, count, static_cast<std::uint32_t>(body.size()));
  for (std::size_t i = 0; i < pieces; ++i) {
    std::size_t from = i * max_fragment_body;
    std::size_t n = std::min(max_fragment_body, body.size() - from);
    put_header(out, message, static_cast<std::uint16_t>(i + 1), count, static_cast<std::uint32_t>(n));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(from),
               body.begin() + static_cast<std::ptrdiff_t>(from + n));
  }
  return out;
}

std::optional<DtxMessage> decode_dtx_body(std::span<const std::uint8_t> body, std::string* error) {
  if (body.size() < payload_header_size) return reject(error, "message shorter than its payload header");
  DtxMessage message;
  // Only the low byte of the first word is the type; the higher bits are dropped.
  message.type = get32(body.data()) & 0xff;
  std::size_t aux_length = get32(body.data() + 4);
  std::size_t total = get32(body.data() + 8);
  auto rest = body.subspan(payload_header_size);
  // total must match the remaining bytes exactly. With aux_length no larger than total, the slices
  // below stay inside rest.
  if (aux_length > total || total != rest.size()) return reject(error, "payload sizes do not match the message");
  if (aux_length > 0) {
    if (aux_length < aux_header_size) return reject(error, "auxiliary area shorter than its header");
    // Of the auxiliary header only this size is used; its other words are not checked.
    std::size_t aux_size = get32(rest.data() + 8);
    // The subtraction cannot wrap, because the area was just found to be at least as long as its
    // header.
    if (aux_size > aux_length - aux_header_size) return reject(error, "auxiliary size larger than its area");
    auto entries = rest.subspan(aux_header_size, aux_size);
    // Ends for any input, since each successful read takes at least 4 bytes. Keys are parsed to
    // step over them and then discarded.
    while (!entries.empty()) {
      DtxAux key;
      DtxAux value;
      if (!read_aux_entry(entries, key, error)) return std::nullopt;
      if (!read_aux_entry(entries, value, error)) return std::nullopt;
      message.aux.push_back(std::move(value));
    }
  }
  // The payload starts after the whole area, even if the entries filled only part of it.
  message.payload.assign(rest.begin() + static_cast<std::ptrdiff_t>(aux_length), rest.end());
  return message;
}

std::optional<DtxMessage> DtxReader::fail(std::string text) {
  error_ = std::move(text);
  return std::nullopt;
}

std::optional<DtxMessage> DtxReader::next() {
  for (;;) {
    std::uint8_t header[header_size];
    if (!read_exact(stream_, header)) {
      // The stream may end between messages, which leaves error_ empty, but not while pieces of a
      // message are still awaited.
      if (!partial_.empty()) return fail("the stream ended inside a fragmented message");
      return std::nullopt;
    }
    if (std::memcmp(header, magic, 4) != 0) return fail("wrong DTX magic");
    std::size_t this_header = get32(header + 4);
    if (this_header < header_size || this_header > max_header_size) return fail("bad DTX header size");
    // A header longer than 32 bytes is accepted: the extra bytes are read to stay in step and then
    // ignored.
    std::vector<std::uint8_t> extra(this_header - header_size);
    if (!read_exact(stream_, extra)) return fail("the stream ended inside a DTX header");
    std::uint16_t index = get16(header + 8);
    std::uint16_t count = get16(header + 10);
    std::size_t size = get32(header + 12);
    DtxMessage fields;
    fields.identifier = get32(header + 16);
    fields.conversation_index = get32(header + 20);
    fields.channel_code = static_cast<std::int32_t>(get32(header + 24));
    fields.expects_reply = (get32(header + 28) & 1) != 0;
    // Checked before any buffer is sized, and also for the total that a first fragment announces.
    if (size > max_message) return fail("DTX message larger than " + std::to_string(max_message) + " bytes");

    std::vector<std::uint8_t> body;
    // The first of several fragments has no body bytes although its size is that of the whole
    // message, so nothing is read for it.
    if (count > 1 && index == 0) {
      if (partial_.size() >= max_partial_messages) return fail("too many fragmented messages at once");
      partial_[fields.identifier] = {count, 1, size, {}};
      continue;
    }
    // For a piece the size is its own length, bounded by the whole message's.
    body.resize(size);
    if (!read_exact(stream_, body)) return fail("the stream ended inside a DTX message");
    if (count > 1) {
      auto found = partial_.find(fields.identifier);
      // Fragments of different messages may interleave, but within one message the indexes must
      // rise by one and the count must not change.
      if (found == partial_.end() || found->second.count != count || found->second.next_index != index)
        return fail("DTX fragment out of order");
      Partial& p = found->second;
      if (p.body.size() + body.size() > p.total) return fail("DTX fragments longer than the message");
      p.body.insert(p.body.end(), body.begin(), body.end());
      // With a count of 4, next_index reaches 4 after the piece with index 3, and only then is the
      // message complete.
      if (++p.next_index < count) continue;
      if (p.body.size() != p.total) return fail("DTX fragments shorter than the message");
      // p points into the map entry, so the body is moved out before the entry is erased.
      body = std::move(p.body);
      partial_.erase(found);
    }
    std::string error;
    auto message = decode_dtx_body(body, &error);
    if (!message) return fail(error);
    // The body knows nothing of these fields; for a split message they come from its last
    // fragment.
    message->identifier = fields.identifier;
    message->conversation_index = fields.conversation_index;
    message->channel_code = fields.channel_code;
    message->expects_reply = fields.expects_reply;
    return message;
  }
}

}  // namespace fake_iphone::ios17
