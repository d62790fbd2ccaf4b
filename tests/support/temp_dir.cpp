#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace velorin::tests {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "velorin-test-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedDataDir::ScopedDataDir() {
  if (const char* v = std::getenv("LOCALAPPDATA")) {
    had_old_ = true;
    old_ = v;
  }
  ::setenv("LOCALAPPDATA", root_.path().c_str(), 1);
}

ScopedDataDir::~ScopedDataDir() {
  if (had_old_) ::setenv("LOCALAPPDATA", old_.c_str(), 1);
  else ::unsetenv("LOCALAPPDATA");
}

std::filesystem::path ScopedDataDir::data_dir() const { return root_.path() / "Velorin"; }

}  // namespace velorin::tests
