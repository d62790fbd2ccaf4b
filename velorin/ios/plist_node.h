#pragma once
// Owned libplist nodes and the few conversions the device services need. A PlistNode
// frees its tree when it goes; nodes borrowed from inside a tree are plain plist_t.
#include <plist/plist.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velorin::ios {

struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

// Parses an XML or binary property list; a null node when the bytes are neither.
PlistNode parse_plist(std::string_view bytes);

// The XML form of a tree, as libplist writes it.
std::string plist_to_xml_text(plist_t node);

// A scalar as text: strings as they are, integers and reals in their decimal form,
// booleans as "true"/"false"; nullopt for a null node or any other type.
std::optional<std::string> plist_scalar_text(plist_t node);

// The bytes of a data node, or of a string node; nullopt for any other type.
std::optional<std::string> plist_bytes(plist_t node);

// The string at a dictionary's key; empty when the key is missing or holds no string.
std::string plist_dict_string(plist_t dict, const char* key);

// A date node as seconds since the Unix epoch (property-list dates are UTC); nullopt
// when the node is not a date.
std::optional<double> plist_date_unix(plist_t node);

// A copy of a tree in which every dictionary has its keys in sorted (byte) order.
PlistNode plist_sorted_copy(plist_t node);

}  // namespace velorin::ios
