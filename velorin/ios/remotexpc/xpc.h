#pragma once
// The XPC wire encoding that RemoteXPC carries: a message wrapper (magic 0x29b00b92, flags,
// body length, message id) around an optional object (magic 0x42133742, version 5) made of
// dictionaries, arrays, strings, integers, booleans, data, UUIDs, doubles, dates and nulls.
// Decoding checks every length against the bytes at hand, caps sizes and nesting, and
// throws DeviceError with the reason for anything malformed or of an unknown type.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios::xpc {

struct Value;

struct Entry {
  std::string key;
  std::vector<Value> value;  // exactly one element; a vector lets Value stay incomplete here
  bool operator==(const Entry& other) const;
};

using Array = std::vector<Value>;
using Dictionary = std::vector<Entry>;

struct Null {
  bool operator==(const Null&) const = default;
};
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};
struct Date {
  std::int64_t nanoseconds = 0;  // since the Unix epoch
  bool operator==(const Date&) const = default;
};

struct Value {
  std::variant<Null, bool, std::int64_t, std::uint64_t, double, Date, Bytes, std::string, Uuid, Array, Dictionary> v;

  Value() = default;
  template <typename T>
  Value(T x) : v(std::move(x)) {}
  Value(const char* s) : v(std::string(s)) {}

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  // A member of a dictionary value, or nullptr.
  const Value* find(std::string_view key) const;
  bool operator==(const Value& other) const;
};

// Builds a dictionary entry.
Entry entry(std::string key, Value value);

namespace flags {
constexpr std::uint32_t always_set = 0x00000001;
constexpr std::uint32_t ping = 0x00000002;
constexpr std::uint32_t data_present = 0x00000100;
constexpr std::uint32_t wanting_reply = 0x00010000;
constexpr std::uint32_t reply = 0x00020000;
constexpr std::uint32_t file_tx_stream_request = 0x00100000;
constexpr std::uint32_t file_tx_stream_response = 0x00200000;
constexpr std::uint32_t init_handshake = 0x00400000;
}  // namespace flags

struct Message {
  std::uint32_t flags = flags::always_set;
  std::uint64_t id = 0;
  std::optional<Value> body;
};

constexpr std::uint32_t wrapper_magic = 0x29b00b92;
constexpr std::uint32_t object_magic = 0x42133742;
constexpr std::uint32_t object_version = 5;
constexpr std::size_t wrapper_header_size = 24;
// The largest message body accepted from a device (the service list is some tens of KiB).
constexpr std::uint64_t max_body_size = 4 * 1024 * 1024;
constexpr int max_depth = 64;

Bytes encode_object(const Value& value);
Bytes encode_message(const Message& message);

// Decodes exactly one object spanning all of `data`.
Value decode_object(std::span<const std::uint8_t> data);

// The first message in `buffer`: nullopt while the buffer holds only part of it; otherwise
// the message, with `consumed` set to its size.
std::optional<Message> try_decode_message(std::span<const std::uint8_t> buffer, std::size_t& consumed);

// Exactly one whole message spanning all of `data`.
Message decode_message(std::span<const std::uint8_t> data);

}  // namespace velorin::ios::xpc
