// A small owning handle around libplist nodes, with the dictionary accessors the
// fake device's protocols use. Any thread; one handle is not shared between threads.
#pragma once

#include <plist/plist.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fake_iphone {

class Plist {
 public:
  Plist() = default;
  // Takes ownership of `node`.
  explicit Plist(plist_t node) : node_(node, &plist_free) {}

  static Plist dict() { return Plist(plist_new_dict()); }
  static Plist array() { return Plist(plist_new_array()); }
  // Parses an XML or binary property list; an empty handle when `data` is neither.
  static Plist parse(std::string_view data);

  plist_t get() const { return node_.get(); }
  plist_t release() { return node_.release(); }
  explicit operator bool() const { return node_ != nullptr; }
  Plist copy() const { return node_ ? Plist(plist_copy(node_.get())) : Plist(); }

  std::string to_xml() const;
  std::string to_binary() const;

  // Dictionary members. The setters take ownership of `value`.
  void set(const std::string& key, plist_t value);
  void set(const std::string& key, Plist value) { set(key, value.release()); }
  void set_string(const std::string& key, const std::string& value);
  void set_uint(const std::string& key, uint64_t value);
  void set_bool(const std::string& key, bool value);
  void set_data(const std::string& key, std::string_view value);
  void set_real(const std::string& key, double value);
  void remove(const std::string& key);

  plist_t item(const std::string& key) const;
  std::optional<std::string> get_string(const std::string& key) const;
  std::optional<uint64_t> get_uint(const std::string& key) const;
  std::optional<bool> get_bool(const std::string& key) const;
  // Data members; string members are accepted too, as some clients send them.
  std::optional<std::string> get_data(const std::string& key) const;

  // Arrays.
  void append(plist_t value);
  void append(Plist value) { append(value.release()); }

 private:
  std::unique_ptr<void, void (*)(plist_t)> node_{nullptr, &plist_free};
};

std::optional<std::string> string_value(plist_t node);
std::optional<std::string> data_value(plist_t node);
std::optional<bool> bool_value(plist_t node);
std::optional<uint64_t> uint_value(plist_t node);
// Calls `visit` with each member of a dictionary, in its order (nothing for another node).
void for_each_member(plist_t dict, const std::function<void(const std::string& key, plist_t value)>& visit);

// Converts JSON to a property list: strings, booleans, whole numbers (unsigned when
// not negative), reals, arrays and objects. Used for configured lockdown values.
Plist plist_from_json(const nlohmann::json& value);

}  // namespace fake_iphone
