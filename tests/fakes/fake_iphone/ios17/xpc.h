#pragma once
// XPC objects and the RemoteXPC message wrapper, as the device writes and reads them
// (all little-endian). A wrapper is the magic 0x29b00b92, 32-bit flags, a 64-bit body
// length and a 64-bit message id; a non-empty body is the magic 0x42133742, the version 5
// and one object. Objects are a 32-bit type and a payload padded to four bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fake_iphone::ios17 {

namespace xpc_flag {
inline constexpr std::uint32_t always_set = 0x00000001;
inline constexpr std::uint32_t data = 0x00000100;
inline constexpr std::uint32_t wanting_reply = 0x00010000;
inline constexpr std::uint32_t reply = 0x00020000;
inline constexpr std::uint32_t file_tx_stream_request = 0x00100000;
inline constexpr std::uint32_t file_tx_stream_response = 0x00200000;
inline constexpr std::uint32_t init_handshake = 0x00400000;
}  // namespace xpc_flag

struct XpcNull {
  bool operator==(const XpcNull&) const = default;
};
struct XpcDate {
  std::int64_t nanoseconds = 0;  // since the Unix epoch
  bool operator==(const XpcDate&) const = default;
};
struct XpcUuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const XpcUuid&) const = default;
};
using XpcData = std::vector<std::uint8_t>;

class XpcValue;
struct XpcEntry;
using XpcArray = std::vector<XpcValue>;
using XpcDictionary = std::vector<XpcEntry>;  // keys in the order they were added

class XpcValue {
 public:
  using Storage = std::variant<XpcNull, bool, std::int64_t, std::uint64_t, double, XpcDate, XpcData,
                               std::string, XpcUuid, XpcArray, XpcDictionary>;

  XpcValue() = default;
  XpcValue(XpcNull v) : storage(v) {}
  XpcValue(bool v) : storage(v) {}
  XpcValue(std::int64_t v) : storage(v) {}
  XpcValue(std::uint64_t v) : storage(v) {}
  XpcValue(double v) : storage(v) {}
  XpcValue(XpcDate v) : storage(v) {}
  XpcValue(XpcData v) : storage(std::move(v)) {}
  XpcValue(std::string v) : storage(std::move(v)) {}
  XpcValue(const char* v) : storage(std::string(v)) {}
  XpcValue(XpcUuid v) : storage(v) {}
  XpcValue(XpcArray v) : storage(std::move(v)) {}
  XpcValue(XpcDictionary v) : storage(std::move(v)) {}

  template <typename T>
  const T* get() const { return std::get_if<T>(&storage); }
  // The value under `key` when this is a dictionary holding it.
  const XpcValue* find(std::string_view key) const;
  bool operator==(const XpcValue&) const;

  Storage storage;
};

struct XpcEntry {
  std::string key;
  XpcValue value;
  bool operator==(const XpcEntry&) const = default;
};

struct XpcMessage {
  std::uint32_t flags = xpc_flag::always_set;
  std::uint64_t id = 0;
  std::optional<XpcValue> body;  // none for a bodyless wrapper
};

std::vector<std::uint8_t> encode_xpc_object(const XpcValue& value);
std::vector<std::uint8_t> encode_xpc_message(const XpcMessage& message);

// Decoding from a buffer that may hold a partial message.
struct XpcDecodeResult {
  enum class Status { complete, incomplete, malformed } status = Status::incomplete;
  XpcMessage message;       // when complete
  std::size_t consumed = 0; // bytes of the buffer the message took, when complete
  std::string error;        // when malformed
};

// Largest body accepted; a wrapper announcing more is malformed.
inline constexpr std::uint64_t xpc_max_body = 16 * 1024 * 1024;

XpcDecodeResult decode_xpc_message(std::span<const std::uint8_t> buffer);

// One object on its own (the body of a message without its two magic words). nullopt,
// with the reason in *error, for a truncated or malformed encoding or an unknown type.
std::optional<XpcValue> decode_xpc_object(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

}  // namespace fake_iphone::ios17
