#pragma once
// What the prerequisites check needs of the operating system: file tests, environment
// variables and the registry. Where there is no registry (Linux), every registry test
// counts as not found. Any thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velorin::platform {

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
};

// The running system's probe.
std::shared_ptr<SystemProbe> system_probe();

// Opens an address in the user's default browser. Returns false when no browser could be
// started. Any thread.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool open(const std::string& url) = 0;
};

// The opener in use: the desktop's default browser unless one was set.
std::shared_ptr<UrlOpener> system_url_opener();
// Replaces the opener for the whole process (tests); null brings back the default.
void set_system_url_opener(std::shared_ptr<UrlOpener> opener);

}  // namespace velorin::platform
