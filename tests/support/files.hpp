#pragma once
// Scratch directories and whole files, for every kind of test.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/file.hpp"

namespace velk_test {

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    auto pattern = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A whole file's bytes, "" when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  return platform::base::read_file(path).value_or("");
}

// A whole file's bytes, or nothing when there is no such file.
inline std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  return platform::base::read_file_if_present(path).value_or(std::nullopt);
}

// Writes a file whole, its folders made first; `mode` is set afterwards, so it holds whatever the umask.
inline void write_file(const std::filesystem::path& path, std::string_view bytes,
                       std::optional<mode_t> mode = std::nullopt) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  if (!platform::base::write_file(path, bytes, 0666))
    throw std::runtime_error("cannot write " + path.string());
  if (mode) ::chmod(path.c_str(), *mode);
}

}  // namespace velk_test
