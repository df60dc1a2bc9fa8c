#pragma once
// A fresh directory only this user can enter (mode 0700), removed with its contents when the owner goes.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::updater {

class PrivateDir {
 public:
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The places tried, in order: $TMPDIR (else /tmp), the user's base cache directory, the target's directory
// (none for an empty target).
std::vector<std::filesystem::path> private_dir_candidates(const std::filesystem::path& target);

// Makes the directory in the first candidate that accepts it; with `device`, only in a candidate on that
// file system, so that files can be renamed between it and the target.
std::expected<PrivateDir, std::string> make_private_dir(const std::vector<std::filesystem::path>& candidates,
                                                        std::optional<dev_t> device);

}  // namespace platform::updater
