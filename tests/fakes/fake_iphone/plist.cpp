/*
 * Wraps libplist's C calls so that node ownership and type checks sit in one place. Getters look a
 * member up with item and pass the borrowed node to a typed reader, which gives nullopt for a null
 * node or another type. Setters and append take ownership of the new node even when they cannot
 * store it, so callers need not check the container first.
 */
#include "fakes/fake_iphone/plist.h"

#include <cstdlib>

namespace fake_iphone {

Plist Plist::parse(std::string_view data) {
  // libplist takes 32-bit lengths, so larger input is refused rather than cut by the casts below.
  if (data.empty() || data.size() > UINT32_MAX) return {};
  plist_t node = nullptr;
  // Binary plists are recognised by their eight-byte magic; all other input is tried as XML. If
  // parsing fails, node stays null and the handle is empty.
  if (data.size() >= 8 && data.substr(0, 8) == "bplist00") {
    plist_from_bin(data.data(), static_cast<uint32_t>(data.size()), &node);
  } else {
    plist_from_xml(data.data(), static_cast<uint32_t>(data.size()), &node);
  }
  return Plist(node);
}

std::string Plist::to_xml() const {
  if (!node_) return {};
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node_.get(), &xml, &length);
  // Copied with the reported length before libplist's buffer is released; a failed conversion
  // gives an empty string.
  std::string text(xml ? xml : "", xml ? length : 0);
  plist_to_xml_free(xml);
  return text;
}

std::string Plist::to_binary() const {
  if (!node_) return {};
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(node_.get(), &bin, &length);
  std::string bytes(bin ? bin : "", bin ? length : 0);
  plist_to_bin_free(bin);
  return bytes;
}

// On an empty handle or a non-dictionary the value is freed here, because the caller has already
// given it up and nobody else would free it.
void Plist::set(const std::string& key, plist_t value) {
  if (!node_ || plist_get_node_type(node_.get()) != PLIST_DICT) {
    plist_free(value);
    return;
  }
  plist_dict_set_item(node_.get(), key.c_str(), value);
}

void Plist::set_string(const std::string& key, const std::string& value) { set(key, plist_new_string(value.c_str())); }
void Plist::set_uint(const std::string& key, uint64_t value) { set(key, plist_new_uint(value)); }
void Plist::set_bool(const std::string& key, bool value) { set(key, plist_new_bool(value ? 1 : 0)); }
void Plist::set_real(const std::string& key, double value) { set(key, plist_new_real(value)); }
void Plist::set_data(const std::string& key, std::string_view value) {
  set(key, plist_new_data(value.data(), value.size()));
}

// The lookup makes this a no-op for a missing key, an empty handle or a node that is not a
// dictionary.
void Plist::remove(const std::string& key) {
  if (item(key)) plist_dict_remove_item(node_.get(), key.c_str());
}

// The returned node still belongs to this dictionary: do not free it or wrap it in a Plist without
// copying it, and do not use it after the member is replaced or removed.
plist_t Plist::item(const std::string& key) const {
  if (!node_ || plist_get_node_type(node_.get()) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(node_.get(), key.c_str());
}

std::optional<std::string> Plist::get_string(const std::string& key) const { return string_value(item(key)); }

std::optional<uint64_t> Plist::get_uint(const std::string& key) const { return uint_value(item(key)); }

std::optional<bool> Plist::get_bool(const std::string& key) const { return bool_value(item(key)); }

std::optional<std::string> Plist::get_data(const std::string& key) const {
  plist_t node = item(key);
  if (auto data = data_value(node)) return data;
  return string_value(node);
}

// Follows the same ownership rule as set: a value that cannot be appended is freed.
void Plist::append(plist_t value) {
  if (!node_ || plist_get_node_type(node_.get()) != PLIST_ARRAY) {
    plist_free(value);
    return;
  }
  plist_array_append_item(node_.get(), value);
}

std::optional<std::string> string_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  // Points into the node, so the text is copied out by its length.
  const char* text = plist_get_string_ptr(node, &length);
  return std::string(text ? text : "", text ? length : 0);
}

std::optional<std::string> data_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  uint64_t length = 0;
  const char* bytes = plist_get_data_ptr(node, &length);
  return std::string(bytes ? bytes : "", bytes ? length : 0);
}

std::optional<bool> bool_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::optional<uint64_t> uint_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

void for_each_member(plist_t dict, const std::function<void(const std::string& key, plist_t value)>& visit) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return;
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(dict, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(dict, iter, &key, &value);
    // A null value marks the end of the dictionary; free accepts the null key that comes with it.
    if (!value) {
      std::free(key);
      break;
    }
    std::string name = key ? key : "";
    // libplist allocates each key for the caller, so it is copied and released before visit runs.
    // The value stays the dictionary's.
    std::free(key);
    visit(name, value);
  }
  std::free(iter);
}

Plist plist_from_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return Plist(plist_new_string(value.get<std::string>().c_str()));
    case nlohmann::json::value_t::boolean:
      return Plist(plist_new_bool(value.get<bool>() ? 1 : 0));
    case nlohmann::json::value_t::number_unsigned:
      return Plist(plist_new_uint(value.get<uint64_t>()));
    // For example, -1 is stored as 18446744073709551615.
    case nlohmann::json::value_t::number_integer:
      // libplist keeps integers as unsigned; negative values wrap as the device's would.
      return Plist(plist_new_uint(static_cast<uint64_t>(value.get<int64_t>())));
    case nlohmann::json::value_t::number_float:
      return Plist(plist_new_real(value.get<double>()));
    case nlohmann::json::value_t::array: {
      Plist array = Plist::array();
      // Each converted child is released into its parent, so the outermost handle alone owns the
      // whole tree.
      for (const auto& item : value) array.append(plist_from_json(item));
      return array;
    }
    case nlohmann::json::value_t::object: {
      Plist dict = Plist::dict();
      for (const auto& [key, item] : value.items()) dict.set(key, plist_from_json(item));
      return dict;
    }
    // JSON null lands here and becomes an empty string.
    default:
      return Plist(plist_new_string(""));
  }
}

}  // namespace fake_iphone
