#pragma once
// A temporary folder removed with everything in it when the object goes away.
#include <filesystem>
#include <string>

#include "support/scoped_env.h"

namespace velorin::tests {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Points the data folder at a fresh temporary folder (LOCALAPPDATA) for this object's
// life, and restores the old value afterwards.
class ScopedDataDir {
 public:
  ScopedDataDir();
  std::filesystem::path data_dir() const;  // LOCALAPPDATA/Velorin
  const TempDir& root() const { return root_; }

 private:
  TempDir root_;
  ScopedEnv local_app_data_;
};

}  // namespace velorin::tests
