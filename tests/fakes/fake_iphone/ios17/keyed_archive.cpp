/*
 * Converts between plain property lists and keyed archives, in which objects sit in one flat
 * $objects array and refer to each other by index (UID). Archiver walks a value depth first,
 * appending children before the container that refers to them, and finish wraps the array in the
 * top-level dictionary. Unarchiver goes the other way: it starts at the root UID, follows
 * references recursively and builds independent copies, stopping at the first error. archive,
 * archive_error and unarchive each use a fresh worker, so no state passes between calls.
 */
#include "fakes/fake_iphone/ios17/keyed_archive.h"

#include "fakes/fake_iphone/plist.h"

#include <map>

namespace fake_iphone::ios17 {

namespace {

// Bounds the recursion in Unarchiver: the root is depth 0, objects down to depth 32 are read and
// depth 33 fails. An array that contains itself therefore ends in an error instead of a stack
// overflow.
constexpr int max_depth = 32;

// Builds $objects for one archive. For {"a": 1} the entries are "$null" at 0, "a" at 1, the number
// 1 at 2, the NSDictionary class at 3 and the dictionary itself at 4, so the root UID is 4.
class Archiver {
 public:
  Archiver() : objects_(plist_new_array()) { plist_array_append_item(objects_.get(), plist_new_string("$null")); }

  // Adds a value with everything below it and returns its index. The caller keeps ownership of
  // value, since only copies go into the archive. Equal values are not merged; each occurrence
  // gets its own entry.
  std::uint64_t add(plist_t value) {
    switch (plist_get_node_type(value)) {
      case PLIST_DICT: {
        plist_t keys = plist_new_array();
        plist_t values = plist_new_array();
        fake_iphone::for_each_member(value, [&](const std::string& key, plist_t item) {
          // add stores a copy of the key, so this temporary node can be freed at the end of the
          // step.
          Plist key_node(plist_new_string(key.c_str()));
          plist_array_append_item(keys, plist_new_uid(add(key_node.get())));
          plist_array_append_item(values, plist_new_uid(add(item)));
        });
        plist_t object = plist_new_dict();
        plist_dict_set_item(object, "NS.keys", keys);
        plist_dict_set_item(object, "NS.objects", values);
        plist_dict_set_item(object, "$class", plist_new_uid(class_uid("NSDictionary")));
        return append(object);
      }
      case PLIST_ARRAY: {
        plist_t items = plist_new_array();
        for (std::uint32_t i = 0; i < plist_array_get_size(value); ++i)
          plist_array_append_item(items, plist_new_uid(add(plist_array_get_item(value, i))));
        plist_t object = plist_new_dict();
        plist_dict_set_item(object, "NS.objects", items);
        plist_dict_set_item(object, "$class", plist_new_uid(class_uid("NSArray")));
        return append(object);
      }
      case PLIST_DATA: {
        plist_t object = plist_new_dict();
        plist_dict_set_item(object, "NS.data", plist_copy(value));
        plist_dict_set_item(object, "$class", plist_new_uid(class_uid("NSData")));
        return append(object);
      }
      default:
        // Strings, numbers and booleans need no wrapper object or $class; readers recognise them
        // by not being dictionaries.
        return append(plist_copy(value));
    }
  }

  // The description travels in a one-entry NSUserInfo dictionary. In a fresh archiver its key,
  // text, class and dictionary take 1 to 4, the domain 5, the NSError class 6 and the error 7. The
  // code is stored inline, not as a UID.
  std::uint64_t add_error(const std::string& domain, std::int64_t code, const std::string& description) {
    Plist info(plist_new_dict());
    plist_dict_set_item(info.get(), "NSLocalizedDescription", plist_new_string(description.c_str()));
    std::uint64_t info_uid = add(info.get());
    Plist domain_node(plist_new_string(domain.c_str()));
    std::uint64_t domain_uid = add(domain_node.get());
    plist_t object = plist_new_dict();
    plist_dict_set_item(object, "NSCode", plist_new_uint(static_cast<std::uint64_t>(code)));
    plist_dict_set_item(object, "NSDomain", plist_new_uid(domain_uid));
    plist_dict_set_item(object, "NSUserInfo", plist_new_uid(info_uid));
    plist_dict_set_item(object, "$class", plist_new_uid(class_uid("NSError")));
    return append(object);
  }

  // Call this once, as the last step: it gives the objects array away to the top dictionary, which
  // leaves nothing for a further add or finish to work on.
  std::vector<std::uint8_t> finish(std::uint64_t root) {
    Plist top(plist_new_dict());
    plist_t top_dict = plist_new_dict();
    plist_dict_set_item(top_dict, "root", plist_new_uid(root));
    plist_dict_set_item(top.get(), "$version", plist_new_uint(100000));
    plist_dict_set_item(top.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    plist_dict_set_item(top.get(), "$top", top_dict);
    plist_dict_set_item(top.get(), "$objects", objects_.release());
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(top.get(), &bin, &length);
    // libplist allocated the buffer, so its bytes are copied out before plist_to_bin_free releases
    // it.
    std::vector<std::uint8_t> out(bin, bin + length);
    plist_to_bin_free(bin);
    return out;
  }

 private:
  // Takes ownership of the node. The new entry is last, so its UID is the size minus one.
  std::uint64_t append(plist_t object) {
    plist_array_append_item(objects_.get(), object);
    return plist_array_get_size(objects_.get()) - 1;
  }

  // Class descriptions are shared: the first use of a name appends one and later uses return the
  // remembered index, so two dictionaries both point to the same NSDictionary entry.
  std::uint64_t class_uid(const std::string& name) {
    if (auto found = classes_.find(name); found != classes_.end()) return found->second;
    plist_t classes = plist_new_array();
    plist_array_append_item(classes, plist_new_string(name.c_str()));
    plist_array_append_item(classes, plist_new_string("NSObject"));
    plist_t object = plist_new_dict();
    plist_dict_set_item(object, "$classes", classes);
    plist_dict_set_item(object, "$classname", plist_new_string(name.c_str()));
    return classes_[name] = append(object);
  }

  Plist objects_;
  std::map<std::string, std::uint64_t> classes_;
};

// Gives an empty string when the node holds no text. libplist hands out an allocated copy, which
// must be freed here.
std::string string_of(plist_t node) {
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// Borrows the $objects array, which must outlive it. The methods return false on failure with the
// reason in error, and set out only on success.
class Unarchiver {
 public:
  explicit Unarchiver(plist_t objects) : objects_(objects) {}

  // The object at a UID node, as a plain value; nullptr for nil.
  bool resolve(plist_t uid_node, Plist& out, int depth) {
    if (plist_get_node_type(uid_node) != PLIST_UID) return fail("reference is not a UID");
    std::uint64_t index = 0;
    plist_get_uid_val(uid_node, &index);
    return object_at(index, out, depth);
  }

  bool object_at(std::uint64_t index, Plist& out, int depth) {
    if (depth > max_depth) return fail("archive nested too deeply or cyclic");
    // Checking the 64-bit index against the array size first also makes the narrowing to 32 bits
    // below lossless.
    if (index >= plist_array_get_size(objects_)) return fail("reference past the end of $objects");
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(index));
    // Index 0 stands for nil whatever the entry holds: success with an empty out. The collections
    // below turn that into an error, because a plain property list has no place for nil.
    if (index == 0) {
      out.reset();  // "$null"
      return true;
    }
    if (plist_get_node_type(node) != PLIST_DICT) {
      out.reset(plist_copy(node));
      return true;
    }
    plist_t class_ref = plist_dict_get_item(node, "$class");
    if (!class_ref) return fail("object without $class");
    std::string name;
    if (!class_name(class_ref, name)) return false;
    if (name == "NSDictionary" || name == "NSMutableDictionary") return dictionary(node, out, depth);
    // Sets have no counterpart in a property list, so they become arrays in their stored order.
    if (name == "NSArray" || name == "NSMutableArray" || name == "NSSet" || name == "NSMutableSet") {
      plist_t items = plist_dict_get_item(node, "NS.objects");
      if (!items || plist_get_node_type(items) != PLIST_ARRAY) return fail(name + " without NS.objects");
      Plist array(plist_new_array());
      for (std::uint32_t i = 0; i < plist_array_get_size(items); ++i) {
        Plist item;
        if (!resolve(plist_array_get_item(items, i), item, depth + 1)) return false;
        if (!item) return fail("nil inside " + name);
        plist_array_append_item(array.get(), item.release());
      }
      out = std::move(array);
      return true;
    }
    if (name == "NSMutableString" || name == "NSString") return member(node, "NS.string", PLIST_STRING, out);
    if (name == "NSData" || name == "NSMutableData") return member(node, "NS.data", PLIST_DATA, out);
    return fail("unsupported archived class " + name);
  }

  std::string error;

 private:
  bool fail(std::string text) {
    // Keeps the first reason, the one closest to the fault.
    if (error.empty()) error = std::move(text);
    return false;
  }

  // Reads the class entry directly instead of through object_at, which would refuse it: a class
  // description is a dictionary without a $class of its own.
  bool class_name(plist_t class_ref, std::string& name) {
    if (plist_get_node_type(class_ref) != PLIST_UID) return fail("$class is not a UID");
    std::uint64_t index = 0;
    plist_get_uid_val(class_ref, &index);
    if (index >= plist_array_get_size(objects_)) return fail("$class past the end of $objects");
    plist_t node = plist_array_get_item(objects_, static_cast<std::uint32_t>(index));
    plist_t name_node = plist_get_node_type(node) == PLIST_DICT ? plist_dict_get_item(node, "$classname") : nullptr;
    if (!name_node || plist_get_node_type(name_node) != PLIST_STRING) return fail("class without $classname");
    name = string_of(name_node);
    return true;
  }

  bool member(plist_t node, const char* key, plist_type type, Plist& out) {
    plist_t value = plist_dict_get_item(node, key);
    if (!value || plist_get_node_type(value) != type) return fail(std::string("object without ") + key);
    out.reset(plist_copy(value));
    return true;
  }

  // Key i belongs to value i, so the two arrays must be equally long. Keys go through resolve as
  // well, which lets an NSMutableString serve as a key; if a key occurs twice, the later value
  // replaces the earlier.
  bool dictionary(plist_t node, Plist& out, int depth) {
    plist_t keys = plist_dict_get_item(node, "NS.keys");
    plist_t values = plist_dict_get_item(node, "NS.objects");
    if (!keys || !values || plist_get_node_type(keys) != PLIST_ARRAY || plist_get_node_type(values) != PLIST_ARRAY ||
        plist_array_get_size(keys) != plist_array_get_size(values))
      return fail("NSDictionary without matching NS.keys and NS.objects");
    Plist dict(plist_new_dict());
    for (std::uint32_t i = 0; i < plist_array_get_size(keys); ++i) {
      Plist key;
      Plist value;
      if (!resolve(plist_array_get_item(keys, i), key, depth + 1)) return false;
      if (!key || plist_get_node_type(key.get()) != PLIST_STRING) return fail("NSDictionary key is not a string");
      if (!resolve(plist_array_get_item(values, i), value, depth + 1)) return false;
      if (!value) return fail("nil value inside NSDictionary");
      plist_dict_set_item(dict.get(), string_of(key.get()).c_str(), value.release());
    }
    out = std::move(dict);
    return true;
  }

  plist_t objects_;
};

}  // namespace

std::vector<std::uint8_t> archive(plist_t value) {
  Archiver archiver;
  std::uint64_t root = archiver.add(value);
  return archiver.finish(root);
}

std::vector<std::uint8_t> archive_error(const std::string& domain, std::int64_t code, const std::string& description) {
  Archiver archiver;
  std::uint64_t root = archiver.add_error(domain, code, description);
  return archiver.finish(root);
}

Unarchived unarchive(std::span<const std::uint8_t> bytes) {
  Unarchived result;
  if (bytes.empty() || bytes.size() > UINT32_MAX) {
    result.error = "empty archive";
    return result;
  }
  plist_t parsed = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &parsed);
  // The owner is set before the checks so that each early return frees the tree. The nodes fetched
  // below are borrowed from it.
  Plist root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    result.error = "not a property list dictionary";
    return result;
  }
  plist_t archiver = plist_dict_get_item(root.get(), "$archiver");
  plist_t top = plist_dict_get_item(root.get(), "$top");
  plist_t objects = plist_dict_get_item(root.get(), "$objects");
  if (!archiver || plist_get_node_type(archiver) != PLIST_STRING || string_of(archiver) != "NSKeyedArchiver") {
    result.error = "not an NSKeyedArchiver archive";
    return result;
  }
  if (!top || plist_get_node_type(top) != PLIST_DICT || !objects || plist_get_node_type(objects) != PLIST_ARRAY) {
    result.error = "archive without $top or $objects";
    return result;
  }
  plist_t root_ref = plist_dict_get_item(top, "root");
  if (!root_ref) {
    result.error = "archive without a root object";
    return result;
  }
  Unarchiver unarchiver(objects);
  // A nil root gives ok with a null value, so callers have to check both.
  result.ok = unarchiver.resolve(root_ref, result.value, 0);
  result.error = unarchiver.error;
  return result;
}

}  // namespace fake_iphone::ios17
