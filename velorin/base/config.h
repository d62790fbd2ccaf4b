#pragma once
// The configuration: built-in defaults, deep-merged with the shipped config.json in the
// resource folder and then the user's config.json in the data folder. Built once, on
// first use, and read-only afterwards; any thread may read it.
//
// Every outside address the program talks to is a value under "services", so tests and
// users can point routing, geocoding, weather and IP look-ups elsewhere.
#include <filesystem>
#include <string>
#include <vector>

#include "velorin/base/json.h"

namespace velorin::config {

// The built-in defaults, in their documented order.
json defaults();

// Recursive merge: objects merge key by key; any other value replaces the old one.
json merge(const json& base, const json& extra);

// Defaults, then each existing file merged in order; an unreadable file is skipped with
// the warning "Ignoring unreadable config <path>: <reason>" on velorin.config.
json load(const std::vector<std::filesystem::path>& files);
json load();  // the shipped file, then the user's

// The process's configuration, built on first use.
const json& CONFIG();

// Replaces the process's configuration; for tests and tools that point the program at
// fake services. Not for use while other threads read it.
void set_config_for_testing(json value);

// A service address from "services" (no trailing slash), or the empty text.
std::string service_url(const std::string& name);

// The MapTiler key under "map" (address search and the page's map), or the empty text.
std::string maptiler_key();

}  // namespace velorin::config
