#pragma once
// NSKeyedArchiver archives (binary property lists through libplist), as the developer
// tools service uses them for selectors, arguments and return values. Decoding checks
// every reference, caps nesting and the number of objects an archive may expand to, and
// throws DeviceError with the reason for anything malformed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velorin/ios/tunnel/byte_stream.h"

namespace velorin::ios::dtx {

struct NsValue;

struct NsEntry {
  std::string key;
  std::vector<NsValue> value;  // exactly one element
  bool operator==(const NsEntry& other) const;
};

struct NsNull {
  bool operator==(const NsNull&) const = default;
};
using NsArray = std::vector<NsValue>;
using NsDictionary = std::vector<NsEntry>;  // string keys, in archive order
// An object of any other class (NSError among them): its class name and its fields.
struct NsObject {
  std::string class_name;
  NsDictionary fields;
  bool operator==(const NsObject&) const = default;
};

struct NsValue {
  std::variant<NsNull, bool, std::int64_t, double, std::string, Bytes, NsArray, NsDictionary, NsObject> v;

  NsValue() = default;
  template <typename T>
  NsValue(T x) : v(std::move(x)) {}
  NsValue(const char* s) : v(std::string(s)) {}
  NsValue(int i) : v(static_cast<std::int64_t>(i)) {}

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  // A member of a dictionary, or a field of an object; nullptr when absent.
  const NsValue* find(std::string_view key) const;
  bool operator==(const NsValue& other) const;
};

NsEntry ns_entry(std::string key, NsValue value);

constexpr int max_archive_depth = 64;
constexpr std::size_t max_archive_objects = 100000;
constexpr std::size_t max_archive_size = 8 * 1024 * 1024;

// A binary NSKeyedArchiver archive whose root is `value`.
Bytes archive(const NsValue& value);
// The root object of a binary archive.
NsValue unarchive(std::span<const std::uint8_t> data);

// The human-readable text of an archived NSError (NSLocalizedDescription, else domain and
// code), or a short description of any other value.
std::string describe(const NsValue& value);

}  // namespace velorin::ios::dtx
