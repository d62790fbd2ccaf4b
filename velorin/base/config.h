#pragma once
// The configuration: built-in defaults, deep-merged with the shipped config.json in the
// resource folder and then the user's config.json in the data folder. Built once, on
// first use, and read-only afterwards; any thread may read it.
//
// Every outside address the program talks to is a value under "services", so tests and
// users can point routing, geocoding, weather and IP look-ups elsewhere.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velorin/base/json.h"

namespace velorin::config {

// The built-in defaults, in their documented order.
json defaults();

// Recursive merge: objects merge key by key; any other value replaces the old one.
json merge(const json& base, const json& extra);

// A configuration file that could not be used. `message` names the file and, for a
// syntax error, the place: "config.json line 12, column 5: syntax error while parsing
// object - unexpected '}'; expected string literal".
struct FileProblem {
  std::filesystem::path file;
  std::string message;
};

// Defaults, then each existing file merged in order; an unreadable file is skipped with
// the warning "Ignoring unreadable config <path>: <reason>" on velorin.config, and
// added to `problems` when given.
json load(const std::vector<std::filesystem::path>& files, std::vector<FileProblem>* problems = nullptr);
json load();  // the shipped file, then the user's

// The process's configuration, built on first use. A later reload() replaces it; a
// reference taken earlier stays valid (and keeps the values it had).
const json& CONFIG();

// Replaces the process's configuration and clears any problem; for tests and tools that
// point the program at fake services. Not for use while other threads read it.
void set_config_for_testing(json value);

// The user's config.json and what became of it. While it cannot be read, the services it
// may have redirected elsewhere (routing, geocoding, IP location, place information, the
// update check) are paused: sending the user's positions to the built-in public services
// instead would go against what the user asked for. The pause ends when the file reads
// well again (reload()) or the user dismisses the problem (the built-in services are then
// used until the program ends).
struct Status {
  std::filesystem::path file;          // the user's config.json
  std::optional<std::string> problem;  // FileProblem::message, nullopt when it reads well
  bool dismissed = false;
  bool services_paused() const { return problem && !dismissed; }
};
Status status();

// Reads both files again and replaces the configuration; the new status.
Status reload();

// Uses the built-in services for the rest of the run despite the problem; the new status.
Status dismiss_problem();

// Why no outside service may be contacted now, or nullopt when they may. Every web
// request asks this first.
std::optional<std::string> web_services_paused();

// A service address from "services" (no trailing slash), or the empty text.
std::string service_url(const std::string& name);

// The MapTiler key under "map" (address search and the page's map), or the empty text.
std::string maptiler_key();

}  // namespace velorin::config
