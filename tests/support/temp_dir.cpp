/*
 * Makes a uniquely named folder under the system's temporary path, and can point the application's
 * data folder into it.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

namespace velorin::tests {

TempDir::TempDir() {
#ifdef _WIN32
  // No mkdtemp: try random names until a new folder can be made.
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("velorin-test-" + std::to_string(random()));
    std::error_code ec;
    // An existing folder gives false, so the loop tries another name.
    if (std::filesystem::create_directory(candidate, ec)) path_ = candidate;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary folder");
#else
  std::string templ = (std::filesystem::temp_directory_path() / "velorin-test-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary folder");
  path_ = templ;
#endif
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// root_ is declared first, so its path exists by now.
ScopedDataDir::ScopedDataDir() : local_app_data_("LOCALAPPDATA", root_.path().string()) {}

std::filesystem::path ScopedDataDir::data_dir() const { return root_.path() / "Velorin"; }

}  // namespace velorin::tests
