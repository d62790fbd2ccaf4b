#pragma once
// What the prerequisites check and the download links need of the operating system: file
// tests, environment variables, the registry, and the default browser. The platform layer
// implements them; where there is no registry (Linux), every registry test counts as not
// found. Any thread.
#include <optional>
#include <string>
#include <vector>

namespace velorin {

enum class RegistryRoot { CurrentUser, LocalMachine };

class SystemProbe {
 public:
  virtual ~SystemProbe() = default;
  // A file or a folder exists at the path.
  virtual bool exists(const std::string& path) const = 0;
  virtual std::optional<std::string> env(const std::string& name) const = 0;
  // The key can be opened for reading.
  virtual bool registry_key_exists(RegistryRoot root, const std::string& key) const = 0;
  // The names of the key's subkeys; nullopt when the key cannot be opened.
  virtual std::optional<std::vector<std::string>> registry_subkeys(RegistryRoot root, const std::string& key) const = 0;
  // A process of that name runs (Linux; false elsewhere).
  virtual bool process_running(const std::string&) const { return false; }
  // A UNIX socket at the path accepts a connection (false where there are none).
  virtual bool socket_accepts(const std::string&) const { return false; }
};

// Opens an address in the user's default browser. Returns false when no browser could be
// started. Any thread.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const std::string& url) = 0;
};

}  // namespace velorin
