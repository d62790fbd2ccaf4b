/*
 * Turns XpcValue trees into bytes and back, alone or inside a message wrapper. Encoding recurses
 * through write_object, which appends to one growing Writer and fills in container lengths
 * afterwards. Decoding recurses through read_object, which consumes a bounds-checked Reader and
 * passes a failure up as false. decode_xpc_message checks the wrapper and the body header first,
 * then hands the rest to decode_xpc_object. Integers are copied in host byte order, so the
 * little-endian layout relies on a little-endian host.
 */
#include "fakes/fake_iphone/ios17/xpc.h"

#include <cstring>

namespace fake_iphone::ios17 {

namespace {

constexpr std::uint32_t wrapper_magic = 0x29b00b92;
constexpr std::uint32_t object_magic = 0x42133742;
constexpr std::uint32_t body_version = 5;
constexpr std::size_t wrapper_size = 24;
// The outermost value has depth 0, so up to 32 containers can enclose a value and one at depth 33
// is refused. This bounds the recursion that input can cause.
constexpr int max_depth = 32;

enum : std::uint32_t {
  type_null = 0x1000,
  type_bool = 0x2000,
  type_int64 = 0x3000,
  type_uint64 = 0x4000,
  type_double = 0x5000,
  type_date = 0x7000,
  type_data = 0x8000,
  type_string = 0x9000,
  type_uuid = 0xa000,
  type_array = 0xe000,
  type_dictionary = 0xf000,
};

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

class Writer {
 public:
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void raw(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  // Pads the whole buffer, not the last item. That comes to the same as long as each item starts
  // at a multiple of four, which holds because everything written is a multiple of four bytes long
  // or followed by pad().
  void pad() { out.resize(padded(out.size()), 0); }
  void patch_u32(std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
  std::vector<std::uint8_t> out;
};

// std::visit picks the overload for the alternative held; a new alternative in XpcValue::Storage
// needs an overload here and a case in read_object.
void write_object(Writer& w, const XpcValue& value) {
  struct Visitor {
    Writer& w;
    void operator()(const XpcNull&) { w.u32(type_null); }
    void operator()(bool v) {
      w.u32(type_bool);
      w.u32(v ? 1 : 0);
    }
    void operator()(std::int64_t v) {
      w.u32(type_int64);
      w.u64(static_cast<std::uint64_t>(v));
    }
    void operator()(std::uint64_t v) {
      w.u32(type_uint64);
      w.u64(v);
    }
    void operator()(double v) {
      w.u32(type_double);
      w.raw(&v, 8);
    }
    void operator()(const XpcDate& v) {
      w.u32(type_date);
      w.u64(static_cast<std::uint64_t>(v.nanoseconds));
    }
    void operator()(const XpcData& v) {
      w.u32(type_data);
      w.u32(static_cast<std::uint32_t>(v.size()));
      w.raw(v.data(), v.size());
      w.pad();
    }
    void operator()(const std::string& v) {
      w.u32(type_string);
      // The length counts the terminating zero but not the padding: "abc" gives 4 and no padding,
      // "abcd" gives 5 and three padding bytes.
      w.u32(static_cast<std::uint32_t>(v.size() + 1));
      w.raw(v.c_str(), v.size() + 1);
      w.pad();
    }
    void operator()(const XpcUuid& v) {
      w.u32(type_uuid);
      w.raw(v.bytes.data(), 16);
    }
    void operator()(const XpcArray& v) {
      w.u32(type_array);
      // The length is known only once the items are written, so a zero holds its place. An offset
      // is kept, not a pointer, because the buffer may move as it grows. The length covers the
      // count word and the items but not itself: an array holding one null gets 4 + 4 = 8, an
      // empty one 4.
      std::size_t length_at = w.out.size();
      w.u32(0);
      w.u32(static_cast<std::uint32_t>(v.size()));
      for (const auto& item : v) write_object(w, item);
      w.patch_u32(length_at, static_cast<std::uint32_t>(w.out.size() - length_at - 4));
    }
    void operator()(const XpcDictionary& v) {
      w.u32(type_dictionary);
      std::size_t length_at = w.out.size();
      w.u32(0);
      w.u32(static_cast<std::uint32_t>(v.size()));
      for (const auto& entry : v) {
        // A key has no length word; its terminating zero marks the end, so the key itself must not
        // contain one. With the padding "ab" takes 4 bytes and "abcd" takes 8.
        w.raw(entry.key.c_str(), entry.key.size() + 1);
        w.pad();
        write_object(w, entry.value);
      }
      w.patch_u32(length_at, static_cast<std::uint32_t>(w.out.size() - length_at - 4));
    }
  };
  std::visit(Visitor{w}, value.storage);
}

// Bounds-checked reading; every failure leaves a reason.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool take(void* out, std::size_t n) {
    if (remaining() < n) return fail("truncated");
    std::memcpy(out, bytes_.data() + at_, n);
    at_ += n;
    return true;
  }
  bool u32(std::uint32_t& v) { return take(&v, 4); }
  bool u64(std::uint64_t& v) { return take(&v, 8); }
  bool skip(std::size_t n) {
    if (remaining() < n) return fail("truncated");
    at_ += n;
    return true;
  }
  std::size_t remaining() const { return bytes_.size() - at_; }
  std::size_t position() const { return at_; }
  const std::uint8_t* here() const { return bytes_.data() + at_; }
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  std::string error;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool read_object(Reader& r, XpcValue& out, int depth);

// Reads what write_object put after the container type. `end` is measured before the count is read
// because the length includes the count word; the caller compares it with the position after the
// last element.
bool read_container_header(Reader& r, std::uint32_t& count, std::size_t& end) {
  std::uint32_t length = 0;
  if (!r.u32(length)) return false;
  if (length > r.remaining()) return r.fail("container length larger than the data");
  end = r.position() + length;
  if (!r.u32(count)) return false;
  // Every element takes at least four bytes: a count beyond that cannot be honest.
  if (count > r.remaining() / 4) return r.fail("container count larger than the data");
  return true;
}

bool read_object(Reader& r, XpcValue& out, int depth) {
  if (depth > max_depth) return r.fail("nested too deeply");
  std::uint32_t type = 0;
  if (!r.u32(type)) return false;
  switch (type) {
    case type_null:
      out = XpcNull{};
      return true;
    case type_bool: {
      std::uint32_t v = 0;
      if (!r.u32(v)) return false;
      // Only the low byte decides, so 0x00000100 reads as false.
      out = (v & 0xff) != 0;
      return true;
    }
    case type_int64: {
      std::uint64_t v = 0;
      if (!r.u64(v)) return false;
      out = static_cast<std::int64_t>(v);
      return true;
    }
    case type_uint64: {
      std::uint64_t v = 0;
      if (!r.u64(v)) return false;
      out = v;
      return true;
    }
    case type_double: {
      double v = 0;
      if (!r.take(&v, 8)) return false;
      out = v;
      return true;
    }
    case type_date: {
      std::uint64_t v = 0;
      if (!r.u64(v)) return false;
      out = XpcDate{static_cast<std::int64_t>(v)};
      return true;
    }
    case type_data: {
      std::uint32_t length = 0;
      if (!r.u32(length)) return false;
      // The length excludes the padding, but the padding must be present too: a length of 5 needs
      // 8 remaining bytes. After this check skip() cannot fail, so its result is not looked at.
      if (padded(length) > r.remaining()) return r.fail("data length larger than the data");
      XpcData data(r.here(), r.here() + length);
      r.skip(padded(length));
      out = std::move(data);
      return true;
    }
    case type_string: {
      std::uint32_t length = 0;
      if (!r.u32(length)) return false;
      if (padded(length) > r.remaining()) return r.fail("string length larger than the data");
      std::string text(reinterpret_cast<const char*>(r.here()), length);
      r.skip(padded(length));
      while (!text.empty() && text.back() == '\0') text.pop_back();
      out = std::move(text);
      return true;
    }
    case type_uuid: {
      XpcUuid uuid;
      if (!r.take(uuid.bytes.data(), 16)) return false;
      out = uuid;
      return true;
    }
    case type_array: {
      std::uint32_t count = 0;
      std::size_t end = 0;
      if (!read_container_header(r, count, end)) return false;
      // The header check has already bounded the count by the remaining bytes, so the input size
      // limits this allocation. Elements start as XpcNull and are filled in place.
      XpcArray items(count);
      for (auto& item : items)
        if (!read_object(r, item, depth + 1)) return false;
      if (r.position() > end) return r.fail("array longer than its length");
      out = std::move(items);
      return true;
    }
    case type_dictionary: {
      std::uint32_t count = 0;
      std::size_t end = 0;
      if (!read_container_header(r, count, end)) return false;
      XpcDictionary entries;
      entries.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* start = r.here();
        // The search stops at the end of the input, so an unterminated key is reported instead of
        // read past. For "ab" key_length is 2, and its 3 bytes round up to 4.
        const void* nul = std::memchr(start, 0, r.remaining());
        if (!nul) return r.fail("dictionary key without an end");
        std::size_t key_length = static_cast<const std::uint8_t*>(nul) - start;
        if (padded(key_length + 1) > r.remaining()) return r.fail("truncated dictionary key");
        XpcEntry entry{std::string(reinterpret_cast<const char*>(start), key_length), {}};
        r.skip(padded(key_length + 1));
        if (!read_object(r, entry.value, depth + 1)) return false;
        entries.push_back(std::move(entry));
      }
      if (r.position() > end) return r.fail("dictionary longer than its length");
      out = std::move(entries);
      return true;
    }
    default: {
      char text[48];
      std::snprintf(text, sizeof text, "unknown XPC type 0x%08x", type);
      return r.fail(text);
    }
  }
}

}  // namespace

// Linear search in stored order. read_object keeps duplicate keys, and the first one wins here.
// The pointer refers into this value and lasts only until the dictionary is changed or destroyed.
const XpcValue* XpcValue::find(std::string_view key) const {
  if (auto dictionary = get<XpcDictionary>()) {
    for (const auto& entry : *dictionary)
      if (entry.key == key) return &entry.value;
  }
  return nullptr;
}

// Types must match as well as values: int64 1 differs from uint64 1. Dictionaries are vectors, so
// the order of their entries counts.
bool XpcValue::operator==(const XpcValue& other) const { return storage == other.storage; }

std::vector<std::uint8_t> encode_xpc_object(const XpcValue& value) {
  Writer w;
  write_object(w, value);
  return std::move(w.out);
}

std::vector<std::uint8_t> encode_xpc_message(const XpcMessage& message) {
  Writer w;
  w.u32(wrapper_magic);
  w.u32(message.flags);
  std::vector<std::uint8_t> body;
  if (message.body) {
    // The body gets its own Writer because its length stands before it in the wrapper. Without a
    // body the message is the 24 wrapper bytes; a null body adds 4 + 4 + 4 = 12 and makes it 36.
    Writer b;
    b.u32(object_magic);
    b.u32(body_version);
    write_object(b, *message.body);
    body = std::move(b.out);
  }
  w.u64(body.size());
  w.u64(message.id);
  w.raw(body.data(), body.size());
  return std::move(w.out);
}

XpcDecodeResult decode_xpc_message(std::span<const std::uint8_t> buffer) {
  XpcDecodeResult result;
  if (buffer.size() < 4) return result;
  std::uint32_t magic = 0;
  std::memcpy(&magic, buffer.data(), 4);
  if (magic != wrapper_magic) {
    result.status = XpcDecodeResult::Status::malformed;
    result.error = "wrong XPC wrapper magic";
    return result;
  }
  if (buffer.size() < wrapper_size) return result;
  std::uint64_t body_length = 0;
  std::memcpy(&result.message.flags, buffer.data() + 4, 4);
  std::memcpy(&body_length, buffer.data() + 8, 8);
  std::memcpy(&result.message.id, buffer.data() + 16, 8);
  // Must come before the check for missing bytes, or a huge announced length would be reported as
  // incomplete and the caller would keep buffering.
  if (body_length > xpc_max_body) {
    result.status = XpcDecodeResult::Status::malformed;
    result.error = "XPC body length too large";
    return result;
  }
  // Subtracts instead of adding so that nothing can overflow; the buffer is known to hold at least
  // 24 bytes here.
  if (buffer.size() - wrapper_size < body_length) return result;
  result.consumed = wrapper_size + static_cast<std::size_t>(body_length);
  if (body_length > 0) {
    auto body = buffer.subspan(wrapper_size, static_cast<std::size_t>(body_length));
    std::uint32_t header[2] = {};
    if (body.size() < 8) {
      result.status = XpcDecodeResult::Status::malformed;
      result.error = "XPC body shorter than its header";
      return result;
    }
    std::memcpy(header, body.data(), 8);
    if (header[0] != object_magic || header[1] != body_version) {
      result.status = XpcDecodeResult::Status::malformed;
      result.error = "wrong XPC object magic or version";
      return result;
    }
    std::string error;
    auto value = decode_xpc_object(body.subspan(8), &error);
    if (!value) {
      result.status = XpcDecodeResult::Status::malformed;
      result.error = error;
      return result;
    }
    result.message.body = std::move(*value);
  }
  result.status = XpcDecodeResult::Status::complete;
  return result;
}

std::optional<XpcValue> decode_xpc_object(std::span<const std::uint8_t> bytes, std::string* error) {
  Reader r(bytes);
  XpcValue value;
  if (!read_object(r, value, 0)) {
    if (error) *error = r.error;
    return std::nullopt;
  }
  return value;
}

}  // namespace fake_iphone::ios17
