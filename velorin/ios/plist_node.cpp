/*
 * Wraps libplist's C interface in owning C++ types and converts nodes to text, bytes and dates.
 * Text and byte results are copied out of the tree, so they outlive it. The converters accept a
 * null node, so the result of a failed dictionary lookup can be passed straight in.
 */
#include "velorin/ios/plist_node.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace velorin::ios {
namespace {

// Seconds between the Unix epoch and the property-list epoch, 2001-01-01 00:00:00 UTC.
constexpr double kPlistEpoch = 978307200.0;

// libplist hands out its XML text, dictionary keys and iterators as malloc'd memory, which must go
// back through free and not delete.
struct CFree {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

PlistNode parse_plist(std::string_view bytes) {
  // libplist takes a 32-bit length, so a larger input is turned away and not cut short by the cast
  // below.
  if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return {};
  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  return PlistNode(node);
}

std::string plist_to_xml_text(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  // Takes ownership before the string copy, which may throw.
  std::unique_ptr<char, CFree> owned(xml);
  return xml ? std::string(xml, length) : std::string();
}

std::optional<std::string> plist_scalar_text(plist_t node) {
  if (!node) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return text ? std::string(text, length) : std::string();
    }
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return std::to_string(value);
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      char buf[64];
      // Without a format argument to_chars picks the shortest text that reads back the same, which
      // may have an exponent: 1e30 becomes "1e+30".
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
      return ec == std::errc() ? std::string(buf, end) : std::string();
    }
    default:
      return std::nullopt;
  }
}

std::string plist_dict_string(plist_t dict, const char* key) {
  plist_t node = dict ? plist_dict_get_item(dict, key) : nullptr;
  if (!node || plist_get_node_type(node) != PLIST_STRING) return {};
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  return text ? std::string(text, length) : std::string();
}

// An empty data or string node gives an empty string, which callers can tell from the nullopt of a
// missing or unsuitable node.
std::optional<std::string> plist_bytes(plist_t node) {
  if (!node) return std::nullopt;
  auto type = plist_get_node_type(node);
  uint64_t length = 0;
  if (type == PLIST_DATA) {
    const char* data = plist_get_data_ptr(node, &length);
    return data ? std::string(data, length) : std::string();
  }
  if (type == PLIST_STRING) {
    const char* text = plist_get_string_ptr(node, &length);
    return text ? std::string(text, length) : std::string();
  }
  return std::nullopt;
}

std::optional<double> plist_date_unix(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  // A node of 0 seconds gives 978307200, the start of 2001; earlier dates have negative seconds
  // and still come out right.
  return kPlistEpoch + static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
}

// Rebuilds the tree recursively. libplist keeps dictionary entries in insertion order, so
// inserting them sorted is what fixes the order in the output.
PlistNode plist_sorted_copy(plist_t node) {
  if (!node) return {};
  auto type = plist_get_node_type(node);
  if (type == PLIST_DICT) {
    std::vector<std::pair<std::string, plist_t>> items;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    std::unique_ptr<void, CFree> owned_iter(iter);
    while (iter) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(node, iter, &key, &value);
      // A null key marks the end of the dictionary.
      if (!key) break;
      std::unique_ptr<char, CFree> owned_key(key);
      // The key is copied, but the value is still borrowed from the source tree, which has to stay
      // unchanged until the loop below has copied it.
      items.emplace_back(key, value);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    PlistNode dict(plist_new_dict());
    for (auto& [key, value] : items) {
      // The dictionary takes ownership of the node it is given, so the copy is released from its
      // PlistNode; otherwise it would be freed twice.
      plist_dict_set_item(dict.get(), key.c_str(), plist_sorted_copy(value).release());
    }
    return dict;
  }
  if (type == PLIST_ARRAY) {
    PlistNode array(plist_new_array());
    uint32_t n = plist_array_get_size(node);
    for (uint32_t i = 0; i < n; ++i) {
      plist_array_append_item(array.get(), plist_sorted_copy(plist_array_get_item(node, i)).release());
    }
    return array;
  }
  return PlistNode(plist_copy(node));
}

}  // namespace velorin::ios
