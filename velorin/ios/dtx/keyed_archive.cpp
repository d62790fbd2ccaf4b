/*
 * Writes NsValue trees as NSKeyedArchiver binary property lists, reads such lists back, and draws
 * readable text from the result. The format is a flat $objects list whose entries refer to each
 * other by index; Archiver builds that list depth first, and Unarchiver follows the references
 * from the root. unarchive runs its size, signature and key checks before libplist parses the
 * data, then checks the outer structure and hands over to Unarchiver, which limits depth and
 * object count. describe works on the decoded tree and picks the most telling text of an error
 * object.
 */
#include "velorin/ios/dtx/keyed_archive.h"

#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace velorin::ios::dtx {
namespace {

// plist_free releases a node with all its children, so only the root of a tree may be held by a
// PlistPtr. Nodes got from or added to a container belong to that container.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;
struct CFree {
  void operator()(void* p) const { free(p); }
};

std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Whether a dictionary of the binary property list has a key holding a NUL character.
// libplist asserts (and so aborts the process) when such a key is read, so these archives
// are refused before libplist reads them. Anything malformed is left to libplist.
bool has_key_with_nul(std::span<const std::uint8_t> data) {
  const std::size_t size = data.size();
  // The smallest size with room for the 8-byte signature and the 32-byte trailer; the trailer
  // pointer below relies on it.
  if (size < 8 + 32) return false;
  const std::uint8_t* trailer = data.data() + size - 32;
  const std::size_t offset_size = trailer[6], ref_size = trailer[7];
  const std::uint64_t count = read_be(trailer + 8, 8), table = read_be(trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
  // Dividing the space instead of multiplying the count keeps a huge count from overflowing.
  // Afterwards the whole offset table is known to lie within the data.
  if (table >= size || count > (size - table) / offset_size) return false;
  const std::size_t body_end = size - 32;
  auto offset_of = [&](std::uint64_t ref) -> std::uint64_t {
    // A reference outside the table yields body_end, which the callers reject as an offset, so
    // they need no separate error path.
    return ref < count ? read_be(data.data() + table + ref * offset_size, offset_size) : body_end;
  };
  // The object's length field: its low nibble, or an integer object after the marker.
  auto length_at = [&](std::uint64_t at, std::uint64_t& length, std::uint64_t& start) {
    const std::uint8_t marker = data[at];
    length = marker & 0x0F;
    start = at + 1;
    if (length != 0x0F) return true;
    if (start >= body_end || (data[start] & 0xF0) != 0x10) return false;
    const std::size_t n = std::size_t{1} << (data[start] & 0x0F);
    if (n > 8 || start + 1 + n > body_end) return false;
    length = read_be(data.data() + start + 1, n);
    start += 1 + n;
    return true;
  };
  auto string_has_nul = [&](std::uint64_t at) {
    if (at >= body_end) return false;
    std::uint64_t length = 0, start = 0;
    const int kind = data[at] >> 4;
    if ((kind != 0x5 && kind != 0x6) || !length_at(at, length, start)) return false;
    // Kind 5 has one byte per character and kind 6 two, and the length counts characters, not
    // bytes.
    const std::uint64_t unit = kind == 0x6 ? 2 : 1;
    if (length > (body_end - start) / unit) return false;
    for (std::uint64_t i = 0; i < length; ++i) {
      const std::uint8_t* c = data.data() + start + i * unit;
      // In two-byte text a single zero byte is normal: the letter A is 00 41. Only a pair of zeros
      // is a NUL.
      if (c[0] == 0 && (unit == 1 || c[1] == 0)) return true;
    }
    return false;
  };
  // Goes through the whole object table instead of walking from the root, so dictionaries that
  // nothing refers to are checked too and reference cycles do no harm.
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t at = offset_of(k);
    if (at >= body_end || data[at] >> 4 != 0xD) continue;
    std::uint64_t entries = 0, start = 0;
    if (!length_at(at, entries, start) || entries > (body_end - start) / ref_size) continue;
    // A dictionary stores all its key references before its value references, so the first entries
    // references are exactly the keys.
    for (std::uint64_t i = 0; i < entries; ++i) {
      if (string_has_nul(offset_of(read_be(data.data() + start + i * ref_size, ref_size)))) return true;
    }
  }
  return false;
}

// Builds the $objects list for one archive. Archiving an array that holds the text a gives index 0
// $null, 1 the array, 2 the text and 3 the NSArray class record, with the root reference at 1.
// Equal values are not merged; only nulls and class records are shared.
class Archiver {
 public:
  // Index 0 must be $null before anything else is appended, because a reference of 0 stands for
  // null throughout.
  Archiver() : objects_(plist_new_array()) { plist_array_append_item(objects_.get(), plist_new_string("$null")); }

  Bytes finish(const NsValue& root) {
    const std::uint64_t root_uid = add(root);
    PlistPtr top(plist_new_dict());
    plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t top_dict = plist_new_dict();
    plist_dict_set_item(top_dict, "root", plist_new_uid(root_uid));
    plist_dict_set_item(top.get(), "$top", top_dict);
    // Ownership of the list passes to top, which frees it with the rest. objects_ is empty from
    // here on, so finish can run only once per Archiver.
    plist_dict_set_item(top.get(), "$objects", objects_.release());
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(top.get(), &bin, &length);
    if (!bin) throw ProtocolError("could not write a keyed archive");
    Bytes out(reinterpret_cast<std::uint8_t*>(bin), reinterpret_cast<std::uint8_t*>(bin) + length);
    plist_to_bin_free(bin);
    return out;
  }

 private:
  // The new node becomes the last in the list, so its index is the size less one. The list owns
  // the node from then on.
  std::uint64_t append(plist_t node) {
    plist_array_append_item(objects_.get(), node);
    return plist_array_get_size(objects_.get()) - 1;
  }

  // Each class name gets one record, which its instances share. The parents count only on the
  // first call for a name; later calls return the stored index.
  std::uint64_t class_uid(const std::string& name, std::initializer_list<const char*> parents) {
    auto it = classes_.find(name);
    if (it != classes_.end()) return it->second;
    plist_t c = plist_new_dict();
    plist_dict_set_item(c, "$classname", plist_new_string(name.c_str()));
    plist_t chain = plist_new_array();
    plist_array_append_item(chain, plist_new_string(name.c_str()));
    for (const char* p : parents) plist_array_append_item(chain, plist_new_string(p));
    plist_dict_set_item(c, "$classes", chain);
    return classes_[name] = append(c);
  }

  std::uint64_t add(const NsValue& value) {
    return std::visit([this](const auto& x) { return this->add_item(x); }, value.v);
  }

  // Nothing is appended: null is the $null entry at index 0.
  std::uint64_t add_item(const NsNull&) { return 0; }
  std::uint64_t add_item(bool b) { return append(plist_new_bool(b ? 1 : 0)); }
  std::uint64_t add_item(std::int64_t i) { return append(plist_new_uint(static_cast<std::uint64_t>(i))); }
  std::uint64_t add_item(double d) { return append(plist_new_real(d)); }
  std::uint64_t add_item(const std::string& s) { return append(plist_new_string(s.c_str())); }
  std::uint64_t add_item(const Bytes& b) {
    return append(plist_new_data(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::uint64_t add_item(const NsArray& a) {
    plist_t node = plist_new_dict();
    // Appending the node before its elements gives the container a lower index than its contents.
    // The node can still be filled in afterwards, as the list keeps the same node.
    const std::uint64_t uid = append(node);
    plist_t refs = plist_new_array();
    for (const auto& v : a) plist_array_append_item(refs, plist_new_uid(add(v)));
    plist_dict_set_item(node, "NS.objects", refs);
    plist_dict_set_item(node, "$class", plist_new_uid(class_uid("NSArray", {"NSObject"})));
    return uid;
  }
  std::uint64_t add_item(const NsDictionary& d) {
    plist_t node = plist_new_dict();
    const std::uint64_t uid = append(node);
    plist_t keys = plist_new_array();
    plist_t values = plist_new_array();
    for (const auto& e : d) {
      // Keys and values go into two parallel lists, matched by position. An entry without a value
      // refers to $null and so reads back as a null.
      plist_array_append_item(keys, plist_new_uid(add(NsValue(e.key))));
      plist_array_append_item(values, plist_new_uid(e.value.empty() ? 0 : add(e.value.front())));
    }
    plist_dict_set_item(node, "NS.keys", keys);
    plist_dict_set_item(node, "NS.objects", values);
    plist_dict_set_item(node, "$class", plist_new_uid(class_uid("NSDictionary", {"NSObject"})));
    return uid;
  }
  std::uint64_t add_item(const NsObject& o) {
    plist_t node = plist_new_dict();
    const std::uint64_t uid = append(node);
    // Fields sit directly in the object's dictionary under their own names, unlike the two lists
    // of an NSDictionary. Their values are references, even for numbers and booleans.
    for (const auto& e : o.fields)
      plist_dict_set_item(node, e.key.c_str(), plist_new_uid(e.value.empty() ? 0 : add(e.value.front())));
    plist_dict_set_item(node, "$class", plist_new_uid(class_uid(o.class_name, {"NSObject"})));
    return uid;
  }

  PlistPtr objects_;
  std::map<std::string, std::uint64_t> classes_;
};

// Turns entries of $objects into NsValue trees. object() follows an index, value() converts a
// node, and instance() handles dictionaries, calling back into value() for their contents. The
// nodes are borrowed, so the parsed property list must outlive this object; the results are
// copies.
class Unarchiver {
 public:
  explicit Unarchiver(plist_t objects) : objects_(objects), count_(plist_array_get_size(objects)) {}

  NsValue object(std::uint64_t uid, int depth) {
    if (uid >= count_) throw ProtocolError(fmt::format("keyed archive refers to object {} of {}", uid, count_));
    // This is also what ends a reference cycle: an array that contains itself gets deeper on each
    // round until it throws.
    if (depth > max_archive_depth)
      throw ProtocolError(fmt::format("keyed archive nested deeper than {} levels", max_archive_depth));
    // Shared references could make a small archive expand without end: count every object.
    if (++produced_ > max_archive_objects)
      throw ProtocolError(fmt::format("keyed archive expands to more than {} objects", max_archive_objects));
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
    // Index 0 is null only if it really holds $null; any other entry there is decoded like the
    // rest.
    if (uid == 0) {
      if (plist_get_node_type(node) == PLIST_STRING && plist_string_val_compare(node, "$null") == 0) return NsNull{};
    }
    return value(node, depth);
  }

 private:
  NsValue value(plist_t node, int depth) {
    if (depth > max_archive_depth)
      throw ProtocolError(fmt::format("keyed archive nested deeper than {} levels", max_archive_depth));
    switch (plist_get_node_type(node)) {
      case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return b != 0;
      }
      case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Values above the signed 64-bit range come out negative: 0xFFFFFFFFFFFFFFFF reads as -1.
        return static_cast<std::int64_t>(u);
      }
      case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return d;
      }
      case PLIST_STRING: {
        std::uint64_t len = 0;
        const char* s = plist_get_string_ptr(node, &len);
        return std::string(s ? s : "", s ? len : 0);
      }
      case PLIST_DATA: {
        std::uint64_t len = 0;
        const char* p = plist_get_data_ptr(node, &len);
        return p ? Bytes(p, p + len) : Bytes();
      }
      case PLIST_UID: {
        std::uint64_t ref = 0;
        plist_get_uid_val(node, &ref);
        // Following a reference costs a level of its own. An array at depth 0 has its references
        // at depth 1 and the objects behind them at depth 2.
        return object(ref, depth + 1);
      }
      case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Dates become plain seconds with a fraction: 5 seconds and 250000 microseconds give 5.25.
        return static_cast<double>(sec) + usec / 1e6;
      }
      case PLIST_ARRAY: {  // a bare array inside an object's fields
        NsArray a;
        const std::uint32_t n = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < n; ++i) a.push_back(value(plist_array_get_item(node, i), depth + 1));
        return a;
      }
      case PLIST_DICT: return instance(node, depth);
      default: throw ProtocolError("keyed archive holds a value of an unknown kind");
    }
  }

  std::string class_name(plist_t node, int depth) {
    plist_t cls = plist_dict_get_item(node, "$class");
    // A dictionary without $class is no error: its empty name matches none of the known classes,
    // so instance() returns it as an NsObject with an empty class name.
    if (!cls) return {};
    if (plist_get_node_type(cls) != PLIST_UID)
      throw ProtocolError("keyed archive object has a $class that is no reference");
    std::uint64_t ref = 0;
    plist_get_uid_val(cls, &ref);
    if (ref >= count_) throw ProtocolError(fmt::format("keyed archive refers to class {} of {}", ref, count_));
    (void)depth;
    // The class record is read straight from the list, not through object(), so it does not count
    // towards the object limit.
    plist_t c = plist_array_get_item(objects_, static_cast<std::uint32_t>(ref));
    plist_t name = plist_get_node_type(c) == PLIST_DICT ? plist_dict_get_item(c, "$classname") : nullptr;
    if (!name || plist_get_node_type(name) != PLIST_STRING) throw ProtocolError("keyed archive class has no name");
    std::uint64_t len = 0;
    const char* s = plist_get_string_ptr(name, &len);
    return std::string(s ? s : "", s ? len : 0);
  }

  // Decodes a list of a collection in order, usually references but inline values too. An empty
  // list is fine, while a missing one throws.
  NsArray references(plist_t node, const char* key, int depth) {
    plist_t list = plist_dict_get_item(node, key);
    if (!list || plist_get_node_type(list) != PLIST_ARRAY)
      throw ProtocolError(fmt::format("keyed archive collection has no {} list", key));
    NsArray out;
    const std::uint32_t n = plist_array_get_size(list);
    for (std::uint32_t i = 0; i < n; ++i) out.push_back(value(plist_array_get_item(list, i), depth + 1));
    return out;
  }

  NsValue instance(plist_t node, int depth) {
    const std::string name = class_name(node, depth);
    // Ordered, unordered and mutable collections all become an NsArray, so the original class is
    // not kept.
    if (name == "NSArray" || name == "NSMutableArray" || name == "NSSet" || name == "NSMutableSet" ||
        name == "NSOrderedSet" || name == "NSMutableOrderedSet")
      return references(node, "NS.objects", depth);
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      NsArray keys = references(node, "NS.keys", depth);
      NsArray values = references(node, "NS.objects", depth);
      if (keys.size() != values.size()) throw ProtocolError("keyed archive dictionary has unequal key and value lists");
      NsDictionary d;
      // Pairs keys and values by position, which is why the lengths are compared first. A numeric
      // key 7 becomes the text 7. Repeated keys are all kept, and NsValue::find returns the first.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        std::string key;
        if (const auto* s = keys[i].get_if<std::string>()) key = *s;
        else if (const auto* n = keys[i].get_if<std::int64_t>()) key = std::to_string(*n);
        else throw ProtocolError("keyed archive dictionary has a key that is neither text nor a number");
        d.push_back(ns_entry(std::move(key), std::move(values[i])));
      }
      return d;
    }
    if (name == "NSString" || name == "NSMutableString") {
      plist_t s = plist_dict_get_item(node, "NS.string");
      if (s && plist_get_node_type(s) == PLIST_STRING) return value(s, depth);
      plist_t b = plist_dict_get_item(node, "NS.bytes");
      if (b && plist_get_node_type(b) == PLIST_DATA) {
        // The node type has just been checked, so value() returns Bytes and std::get cannot throw.
        // The bytes become text as they are, without any conversion of encoding.
        NsValue bytes = value(b, depth);
        const Bytes& raw = std::get<Bytes>(bytes.v);
        return std::string(raw.begin(), raw.end());
      }
      throw ProtocolError("keyed archive string has no text");
    }
    if (name == "NSData" || name == "NSMutableData") {
      plist_t b = plist_dict_get_item(node, "NS.data");
      if (!b || plist_get_node_type(b) != PLIST_DATA) throw ProtocolError("keyed archive data object has no bytes");
      return value(b, depth);
    }
    if (name == "NSNull") return NsNull{};
    if (name == "NSDate") {
      plist_t t = plist_dict_get_item(node, "NS.time");
      if (!t || plist_get_node_type(t) != PLIST_REAL) throw ProtocolError("keyed archive date has no time");
      // The result is a bare double, so a decoded date can't be told from any other number.
      return value(t, depth);
    }

    // Any other class is kept generically, with its name and fields, so that callers can look into
    // it with NsValue::find.
    NsObject o;
    o.class_name = name;
    plist_dict_iter raw_iter = nullptr;
    plist_dict_new_iter(node, &raw_iter);
    std::unique_ptr<void, CFree> iter(raw_iter);  // let go on the throws below too
    for (;;) {
      char* raw_key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, raw_iter, &raw_key, &item);
      // A null key marks the end of the iteration.
      if (!raw_key) break;
      std::string k(raw_key);
      // The key is copied and freed before value() runs, because value() can throw and would
      // otherwise leak it.
      free(raw_key);
      if (k == "$class") continue;
      o.fields.push_back(ns_entry(std::move(k), value(item, depth + 1)));
    }
    return o;
  }

  plist_t objects_;
  std::uint32_t count_;
  std::size_t produced_ = 0;
};

// Gives empty text for a missing value and for one that is not text, so describe can treat both as
// absent.
std::string text_field(const NsValue* v) {
  if (!v) return {};
  if (const auto* s = v->get_if<std::string>()) return *s;
  return {};
}

}  // namespace

bool NsEntry::operator==(const NsEntry& other) const { return key == other.key && value == other.value; }

bool NsValue::operator==(const NsValue& other) const {
  // Values of different kinds are never equal, so an integer 1 differs from a double 1.0. The
  // check also makes the std::get below valid.
  if (v.index() != other.v.index()) return false;
  if (const auto* d = get_if<double>()) {
    const double a = *d, b = std::get<double>(other.v);
    // Doubles are compared by their bits: a NaN equals a NaN with the same bits, while 0.0 and
    // -0.0 differ.
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  return v == other.v;
}

// Looks up a dictionary entry or an object field and returns the first match that has a value, or
// null for a missing key or another kind of value. The pointer leads into this value, so it must
// not outlive it.
const NsValue* NsValue::find(std::string_view key) const {
  const NsDictionary* d = get_if<NsDictionary>();
  if (const auto* o = get_if<NsObject>()) d = &o->fields;
  if (!d) return nullptr;
  for (const auto& e : *d)
    if (e.key == key && !e.value.empty()) return &e.value.front();
  return nullptr;
}

// Puts exactly one element into the entry's value container; the readers take an empty one as no
// value.
NsEntry ns_entry(std::string key, NsValue value) {
  NsEntry e;
  e.key = std::move(key);
  e.value.push_back(std::move(value));
  return e;
}

Bytes archive(const NsValue& value) { return Archiver().finish(value); }

NsValue unarchive(std::span<const std::uint8_t> data) {
  if (data.size() > max_archive_size)
    throw ProtocolError(
        fmt::format("keyed archive of {} bytes exceeds the {}-byte limit", data.size(), max_archive_size));
  if (data.size() < 8 || std::memcmp(data.data(), "bplist00", 8) != 0)
    throw ProtocolError("keyed archive is not a binary property list");
  // Must stay ahead of plist_from_bin, which would abort the process on such a key before any
  // error could be thrown.
  if (has_key_with_nul(data)) throw ProtocolError("keyed archive has a dictionary key holding a NUL character");
  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()), &raw);
  if (!raw) throw ProtocolError("keyed archive is not a readable binary property list");
  // From here the whole tree is freed on every exit, including the throws below. The other nodes
  // are borrowed from it and must not be freed on their own.
  PlistPtr root(raw);
  if (plist_get_node_type(raw) != PLIST_DICT) throw ProtocolError("keyed archive is not a dictionary");
  plist_t archiver = plist_dict_get_item(raw, "$archiver");
  if (!archiver || plist_get_node_type(archiver) != PLIST_STRING ||
      plist_string_val_compare(archiver, "NSKeyedArchiver") != 0)
    throw ProtocolError("property list is not an NSKeyedArchiver archive");
  plist_t objects = plist_dict_get_item(raw, "$objects");
  if (!objects || plist_get_node_type(objects) != PLIST_ARRAY)
    throw ProtocolError("keyed archive has no $objects list");
  plist_t top = plist_dict_get_item(raw, "$top");
  if (!top || plist_get_node_type(top) != PLIST_DICT) throw ProtocolError("keyed archive has no $top dictionary");
  plist_t root_ref = plist_dict_get_item(top, "root");
  if (!root_ref || plist_get_node_type(root_ref) != PLIST_UID)
    throw ProtocolError("keyed archive has no root reference");
  std::uint64_t uid = 0;
  plist_get_uid_val(root_ref, &uid);
  // The index is not checked here because object() refuses one outside the list. The returned tree
  // holds copies, so it stays valid once root is freed.
  return Unarchiver(objects).object(uid, 0);
}

// Tries the localized description first, then the domain with its code, then the class name. A
// domain of Example with code 3 gives "Example error 3", and the domain stands alone if the code
// is missing or not an integer. Only objects are searched this way: a plain dictionary with the
// same keys ends as an unexpected value.
std::string describe(const NsValue& value) {
  if (const auto* s = value.get_if<std::string>()) return *s;
  if (const auto* o = value.get_if<NsObject>()) {
    if (const NsValue* info = value.find("NSUserInfo")) {
      std::string text = text_field(info->find("NSLocalizedDescription"));
      if (!text.empty()) return text;
    }
    std::string domain = text_field(value.find("NSDomain"));
    if (!domain.empty()) {
      const NsValue* code = value.find("NSCode");
      const auto* n = code ? code->get_if<std::int64_t>() : nullptr;
      return n ? fmt::format("{} error {}", domain, *n) : domain;
    }
    return "a " + o->class_name + " object";
  }
  if (value.get_if<NsNull>()) return "nothing";
  return "an unexpected value";
}

}  // namespace velorin::ios::dtx
