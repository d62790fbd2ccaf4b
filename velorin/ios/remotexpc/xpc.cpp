/*
 * Turns Value trees into XPC wire bytes and back. Writer appends each object as a little-endian
 * type word followed by its payload, and Reader walks the same layout, recursing into arrays and
 * dictionaries. The message functions put the wrapper and object header around that. Bytes from a
 * stream go through try_decode_message, which tells an incomplete message (nullopt) from a
 * malformed one (ProtocolError), so a caller can keep its buffer and try again when more has
 * arrived.
 */
#include "velorin/ios/remotexpc/xpc.h"

#include <cstring>

#include <fmt/format.h>

namespace velorin::ios::xpc {
namespace {

enum Type : std::uint32_t {
  null_type = 0x1000,
  bool_type = 0x2000,
  int64_type = 0x3000,
  uint64_type = 0x4000,
  double_type = 0x5000,
  date_type = 0x7000,
  data_type = 0x8000,
  string_type = 0x9000,
  uuid_type = 0xa000,
  array_type = 0xe000,
  dictionary_type = 0xf000,
};

class Writer {
 public:
  Bytes out;
  void u32(std::uint32_t v) {
    // Lowest byte first, whatever the host order: 0x0201 goes out as 01 02 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  // Pads to the total size of the output, while Reader pads by field length. The two agree because
  // each object starts at a multiple of four and fills whole words; an item that left the output
  // unaligned would break the padding of whatever follows.
  void pad4() {
    while (out.size() % 4) out.push_back(0);
  }
  void put32_at(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  // The visit picks the item() overload for the alternative held. Arrays and dictionaries call
  // back here for their children.
  void object(const Value& value) {
    std::visit([this](const auto& x) { this->item(x); }, value.v);
  }

 private:
  void item(const Null&) { u32(null_type); }
  void item(bool b) {
    u32(bool_type);
    u32(b ? 1 : 0);
  }
  void item(std::int64_t i) {
    u32(int64_type);
    u64(static_cast<std::uint64_t>(i));
  }
  void item(std::uint64_t i) {
    u32(uint64_type);
    u64(i);
  }
  void item(double d) {
    u32(double_type);
    std::uint64_t bits;
    // Copies the bit pattern, so NaN payloads and the sign of zero survive the trip.
    std::memcpy(&bits, &d, 8);
    u64(bits);
  }
  void item(const Date& d) {
    u32(date_type);
    u64(static_cast<std::uint64_t>(d.nanoseconds));
  }
  void item(const Bytes& b) {
    u32(data_type);
    u32(static_cast<std::uint32_t>(b.size()));
    bytes(b.data(), b.size());
    pad4();
  }
  // The length counts the NUL but not the padding: "abcd" is written with length 5, its five bytes
  // and three zeros.
  void item(const std::string& s) {
    u32(string_type);
    u32(static_cast<std::uint32_t>(s.size() + 1));
    bytes(s.data(), s.size());
    out.push_back(0);
    pad4();
  }
  void item(const Uuid& u) {
    u32(uuid_type);
    bytes(u.bytes.data(), u.bytes.size());
  }
  // The length is known only after the elements are written, so a zero holds its place and is
  // patched. It covers the count word and the elements but not itself: an array of one boolean has
  // length 4 + 8 = 12.
  void item(const Array& a) {
    u32(array_type);
    const std::size_t length_at = out.size();
    u32(0);
    const std::size_t start = out.size();
    u32(static_cast<std::uint32_t>(a.size()));
    for (const auto& v : a) object(v);
    put32_at(length_at, static_cast<std::uint32_t>(out.size() - start));
  }
  void item(const Dictionary& d) {
    u32(dictionary_type);
    const std::size_t length_at = out.size();
    u32(0);
    const std::size_t start = out.size();
    u32(static_cast<std::uint32_t>(d.size()));
    for (const auto& e : d) {
      bytes(e.key.data(), e.key.size());
      out.push_back(0);
      pad4();
      // An entry without a value is written as null, because the count above already includes it.
      object(e.value.empty() ? Value() : e.value.front());
    }
    put32_at(length_at, static_cast<std::uint32_t>(out.size() - start));
  }
};

// A cursor over borrowed bytes, which must outlive it. Reads pass through need() before they touch
// data, and the "what" text names the field in the error.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t left() const { return data_.size() - pos_; }
  std::size_t pos() const { return pos_; }

  std::uint32_t u32(const char* what) {
    need(4, what);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64(const char* what) {
    need(8, what);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n, const char* what) {
    need(n, what);
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Skips the padding that rounds a field of n bytes up to a multiple of four.
  void skip_padding(std::size_t n, const char* what) { take((4 - n % 4) % 4, what); }

  // The outermost object has depth 0. The limit bounds the recursion, so nested input cannot
  // exhaust the stack.
  Value object(int depth) {
    if (depth > max_depth) throw ProtocolError(fmt::format("XPC object nested deeper than {} levels", max_depth));
    const std::uint32_t type = u32("an XPC type");
    switch (type) {
      case null_type: return Null{};
      case bool_type: return u32("an XPC boolean") != 0;
      case int64_type: return static_cast<std::int64_t>(u64("an XPC int64"));
      case uint64_type: return u64("an XPC uint64");
      case double_type: {
        const std::uint64_t bits = u64("an XPC double");
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
      }
      case date_type: return Date{static_cast<std::int64_t>(u64("an XPC date"))};
      case data_type: {
        const std::uint32_t n = u32("an XPC data length");
        auto bytes = take(n, "XPC data");
        skip_padding(n, "XPC data padding");
        return Bytes(bytes.begin(), bytes.end());
      }
      case string_type: {
        const std::uint32_t n = u32("an XPC string length");
        // Must come before the terminator check, where n - 1 would wrap around for zero.
        if (n == 0) throw ProtocolError("XPC string has length 0 (no terminating NUL)");
        auto bytes = take(n, "an XPC string");
        if (bytes[n - 1] != 0) throw ProtocolError("XPC string is not NUL-terminated");
        skip_padding(n, "XPC string padding");
        // The declared length includes the NUL; an embedded NUL ends the text early.
        const auto* p = reinterpret_cast<const char*>(bytes.data());
        return std::string(p, ::strnlen(p, n));
      }
      case uuid_type: {
        Uuid u;
        auto bytes = take(16, "an XPC UUID");
        std::copy(bytes.begin(), bytes.end(), u.bytes.begin());
        return u;
      }
      case array_type: {
        const std::uint32_t length = u32("an XPC array length");
        auto body = take(length, "an XPC array");
        // A separate reader over the body keeps the elements from reading past the declared length
        // into whatever follows the array.
        Reader inner(body);
        const std::uint32_t count = inner.u32("an XPC array count");
        // Every element takes at least its four-byte type: a count beyond that is a lie.
        if (count > inner.left() / 4)
          throw ProtocolError(fmt::format("XPC array count {} exceeds its {} bytes", count, length));
        Array a;
        // Reserved only after the count is checked: with length 12, eight bytes follow the count,
        // so at most two elements are accepted.
        a.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) a.push_back(inner.object(depth + 1));
        return a;
      }
      case dictionary_type: {
        const std::uint32_t length = u32("an XPC dictionary length");
        auto body = take(length, "an XPC dictionary");
        Reader inner(body);
        const std::uint32_t count = inner.u32("an XPC dictionary count");
        // Every entry takes at least a four-byte key and a four-byte type.
        if (count > inner.left() / 8)
          throw ProtocolError(fmt::format("XPC dictionary count {} exceeds its {} bytes", count, length));
        Dictionary d;
        d.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          auto rest = inner.data_.subspan(inner.pos_);
          const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
          if (!nul) throw ProtocolError("XPC dictionary key is not NUL-terminated");
          const std::size_t key_length = static_cast<std::size_t>(nul - rest.data());
          std::string key(reinterpret_cast<const char*>(rest.data()), key_length);
          // Keys carry no length, so the NUL decides how far to move: "Port" takes five bytes and
          // then three of padding.
          inner.take(key_length + 1, "an XPC dictionary key");
          inner.skip_padding(key_length + 1, "XPC dictionary key padding");
          // Repeated keys are kept in wire order; Value::find returns the first.
          d.push_back(entry(std::move(key), inner.object(depth + 1)));
        }
        return d;
      }
      // The size of an unknown type cannot be told, so there is no way to skip it and go on.
      default: throw ProtocolError(fmt::format("unknown XPC type 0x{:x}", type));
    }
  }

 private:
  void need(std::size_t n, const char* what) {
    // Compared with what is left rather than by adding n to pos_, which could overflow. This also
    // keeps pos_ within the data, so left() cannot wrap.
    if (n > left())
      throw ProtocolError(fmt::format("truncated XPC data: {} needs {} bytes, {} left", what, n, left()));
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace

// The result points into this value and lasts only while the dictionary is left unchanged.
const Value* Value::find(std::string_view key) const {
  const auto* d = get_if<Dictionary>();
  if (!d) return nullptr;
  for (const auto& e : *d)
    if (e.key == key && !e.value.empty()) return &e.value.front();
  return nullptr;
}

bool Entry::operator==(const Entry& other) const { return key == other.key && value == other.value; }

// Doubles compare by bits: a NaN equals an identical NaN, but 0.0 differs from -0.0. Nested values
// come back here through Entry's comparison, so the same holds at any depth.
bool Value::operator==(const Value& other) const {
  if (v.index() != other.v.index()) return false;
  if (const auto* dbl = get_if<double>()) {
    double a = *dbl, b = std::get<double>(other.v);
    return std::memcmp(&a, &b, 8) == 0;
  }
  return v == other.v;
}

Entry entry(std::string key, Value value) {
  Entry e;
  e.key = std::move(key);
  e.value.push_back(std::move(value));
  return e;
}

Bytes encode_object(const Value& value) {
  Writer w;
  w.object(value);
  return std::move(w.out);
}

// The body length counts the object and its eight-byte header, not the wrapper. An empty
// dictionary encodes to 12 bytes, giving a body length of 20 and a message of 44 bytes. Without a
// body the length is 0 and the wrapper stands alone.
Bytes encode_message(const Message& message) {
  Bytes object;
  if (message.body) object = encode_object(*message.body);
  Writer w;
  w.u32(wrapper_magic);
  w.u32(message.flags);
  w.u64(message.body ? object.size() + 8 : 0);
  w.u64(message.id);
  if (message.body) {
    w.u32(object_magic);
    w.u32(object_version);
    w.bytes(object.data(), object.size());
  }
  return std::move(w.out);
}

Value decode_object(std::span<const std::uint8_t> data) {
  Reader r(data);
  Value v = r.object(0);
  if (r.left() != 0) throw ProtocolError(fmt::format("{} bytes follow the XPC object", r.left()));
  return v;
}

// Leaves consumed untouched when it returns nullopt, so callers may use it only after a message
// came back.
std::optional<Message> try_decode_message(std::span<const std::uint8_t> buffer, std::size_t& consumed) {
  if (buffer.size() < wrapper_header_size) return std::nullopt;
  Reader header(buffer.subspan(0, wrapper_header_size));
  const std::uint32_t magic = header.u32("the XPC wrapper magic");
  if (magic != wrapper_magic) throw ProtocolError(fmt::format("bad XPC wrapper magic 0x{:08x}", magic));
  Message m;
  m.flags = header.u32("the XPC wrapper flags");
  const std::uint64_t body_length = header.u64("the XPC body length");
  m.id = header.u64("the XPC message id");
  // Checked before waiting for the body, so an oversized length fails at once instead of making
  // the caller buffer towards it.
  if (body_length > max_body_size)
    throw ProtocolError(
        fmt::format("XPC message body of {} bytes exceeds the {}-byte limit", body_length, max_body_size));
  if (buffer.size() - wrapper_header_size < body_length) return std::nullopt;
  if (body_length > 0) {
    if (body_length < 8)
      throw ProtocolError(fmt::format("XPC body of {} bytes is too short for its header", body_length));
    Reader body(buffer.subspan(wrapper_header_size, body_length));
    const std::uint32_t object_header = body.u32("the XPC object magic");
    if (object_header != object_magic) throw ProtocolError(fmt::format("bad XPC object magic 0x{:08x}", object_header));
    const std::uint32_t version = body.u32("the XPC object version");
    if (version != object_version) throw ProtocolError(fmt::format("unsupported XPC object version {}", version));
    // A body of exactly eight bytes is a header with no object, and the message is returned as one
    // without a body.
    if (body.left() > 0) m.body = decode_object(buffer.subspan(wrapper_header_size + 8, body_length - 8));
  }
  consumed = wrapper_header_size + body_length;
  return m;
}

Message decode_message(std::span<const std::uint8_t> data) {
  std::size_t consumed = 0;
  auto m = try_decode_message(data, consumed);
  if (!m) throw ProtocolError(fmt::format("truncated XPC message: {} bytes", data.size()));
  // A stream reader would leave further bytes for the next message; here they are an error.
  if (consumed != data.size())
    throw ProtocolError(fmt::format("{} bytes follow the XPC message", data.size() - consumed));
  return *m;
}

}  // namespace velorin::ios::xpc
