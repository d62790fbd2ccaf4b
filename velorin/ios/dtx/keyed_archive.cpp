#include "velorin/ios/dtx/keyed_archive.h"

#include <plist/plist.h>

#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace velorin::ios::dtx {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

class Archiver {
 public:
  Archiver() : objects_(plist_new_array()) { plist_array_append_item(objects_.get(), plist_new_string("$null")); }

  Bytes finish(const NsValue& root) {
    const std::uint64_t root_uid = add(root);
    PlistPtr top(plist_new_dict());
    plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_t top_dict = plist_new_dict();
    plist_dict_set_item(top_dict, "root", plist_new_uid(root_uid));
    plist_dict_set_item(top.get(), "$top", top_dict);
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
  std::uint64_t append(plist_t node) {
    plist_array_append_item(objects_.get(), node);
    return plist_array_get_size(objects_.get()) - 1;
  }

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
    for (const auto& e : o.fields)
      plist_dict_set_item(node, e.key.c_str(), plist_new_uid(e.value.empty() ? 0 : add(e.value.front())));
    plist_dict_set_item(node, "$class", plist_new_uid(class_uid(o.class_name, {"NSObject"})));
    return uid;
  }

  PlistPtr objects_;
  std::map<std::string, std::uint64_t> classes_;
};

class Unarchiver {
 public:
  explicit Unarchiver(plist_t objects) : objects_(objects), count_(plist_array_get_size(objects)) {}

  NsValue object(std::uint64_t uid, int depth) {
    if (uid >= count_) throw ProtocolError(fmt::format("keyed archive refers to object {} of {}", uid, count_));
    if (depth > max_archive_depth)
      throw ProtocolError(fmt::format("keyed archive nested deeper than {} levels", max_archive_depth));
    // Shared references could make a small archive expand without end: count every object.
    if (++produced_ > max_archive_objects)
      throw ProtocolError(fmt::format("keyed archive expands to more than {} objects", max_archive_objects));
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(uid));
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
        return object(ref, depth + 1);
      }
      case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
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
    if (!cls) return {};
    if (plist_get_node_type(cls) != PLIST_UID)
      throw ProtocolError("keyed archive object has a $class that is no reference");
    std::uint64_t ref = 0;
    plist_get_uid_val(cls, &ref);
    if (ref >= count_) throw ProtocolError(fmt::format("keyed archive refers to class {} of {}", ref, count_));
    (void)depth;
    plist_t c = plist_array_get_item(objects_, static_cast<std::uint32_t>(ref));
    plist_t name = plist_get_node_type(c) == PLIST_DICT ? plist_dict_get_item(c, "$classname") : nullptr;
    if (!name || plist_get_node_type(name) != PLIST_STRING) throw ProtocolError("keyed archive class has no name");
    std::uint64_t len = 0;
    const char* s = plist_get_string_ptr(name, &len);
    return std::string(s ? s : "", s ? len : 0);
  }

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
    if (name == "NSArray" || name == "NSMutableArray" || name == "NSSet" || name == "NSMutableSet" ||
        name == "NSOrderedSet" || name == "NSMutableOrderedSet")
      return references(node, "NS.objects", depth);
    if (name == "NSDictionary" || name == "NSMutableDictionary") {
      NsArray keys = references(node, "NS.keys", depth);
      NsArray values = references(node, "NS.objects", depth);
      if (keys.size() != values.size()) throw ProtocolError("keyed archive dictionary has unequal key and value lists");
      NsDictionary d;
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
      return value(t, depth);
    }

    NsObject o;
    o.class_name = name;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
      char* key = nullptr;
      plist_t item = nullptr;
      plist_dict_next_item(node, it, &key, &item);
      if (!key) break;
      std::string k(key);
      free(key);
      if (k == "$class") continue;
      o.fields.push_back(ns_entry(std::move(k), value(item, depth + 1)));
    }
    free(it);
    return o;
  }

  plist_t objects_;
  std::uint32_t count_;
  std::size_t produced_ = 0;
};

std::string text_field(const NsValue* v) {
  if (!v) return {};
  if (const auto* s = v->get_if<std::string>()) return *s;
  return {};
}

}  // namespace

bool NsEntry::operator==(const NsEntry& other) const { return key == other.key && value == other.value; }

bool NsValue::operator==(const NsValue& other) const {
  if (v.index() != other.v.index()) return false;
  if (const auto* d = get_if<double>()) {
    const double a = *d, b = std::get<double>(other.v);
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  return v == other.v;
}

const NsValue* NsValue::find(std::string_view key) const {
  const NsDictionary* d = get_if<NsDictionary>();
  if (const auto* o = get_if<NsObject>()) d = &o->fields;
  if (!d) return nullptr;
  for (const auto& e : *d)
    if (e.key == key && !e.value.empty()) return &e.value.front();
  return nullptr;
}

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
  plist_t raw = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data.data()), static_cast<std::uint32_t>(data.size()), &raw);
  if (!raw) throw ProtocolError("keyed archive is not a readable binary property list");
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
  return Unarchiver(objects).object(uid, 0);
}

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
