#pragma once
// NSKeyedArchiver archives, read and written through libplist: a binary property list
// with $archiver "NSKeyedArchiver", $version 100000, $top {root: UID} and $objects, whose
// first entry is "$null". Strings, numbers and booleans are stored as they are;
// dictionaries, arrays, sets, mutable strings and data are objects with a $class.
#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace fake_iphone::ios17 {

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

// Archives a plain property-list value (string, integer, real, boolean, data, and
// dictionaries and arrays of those) as NSString, NSNumber, NSData, NSDictionary, NSArray.
std::vector<std::uint8_t> archive(plist_t value);
// An NSError with a localized description.
std::vector<std::uint8_t> archive_error(const std::string& domain, std::int64_t code, const std::string& description);

struct Unarchived {
  bool ok = false;
  Plist value;        // the root as a plain property list; null when the root is nil
  std::string error;  // when not ok
};

// Reads an archive back into a plain property list (NSDictionary becomes a dictionary,
// NSArray and NSSet arrays, NSMutableString a string, NSData data). Anything malformed,
// cyclic, nested too deeply or of another class is an error with a text.
Unarchived unarchive(std::span<const std::uint8_t> bytes);

}  // namespace fake_iphone::ios17
