/*
 * Finds a place for a private working directory, creates it and deletes it when its owner is
 * destroyed. private_dir_candidates gives the parent folders in order of preference, and
 * make_private_dir takes the first that passes its tests.
 */
#include "platform/updater/private_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/base/user_dirs.hpp"

namespace platform::updater {

PrivateDir::~PrivateDir() {
  // A moved-from object has an empty path and must leave the directory to its new owner.
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code form reports failure without throwing a filesystem error out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::filesystem::path> private_dir_candidates(const std::filesystem::path& target) {
  std::vector<std::filesystem::path> out;
  const char* tmp = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  out.emplace_back(tmp && *tmp ? tmp : "/tmp");
  if (auto cache = base::base_cache_dir()) out.push_back(std::move(*cache));
  // A target named without a folder lies in the current directory; no target has no directory at all.
  if (!target.empty())
    out.push_back(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."));
  return out;
}

std::expected<PrivateDir, std::string> make_private_dir(const std::vector<std::filesystem::path>& candidates,
                                                        std::optional<dev_t> device) {
  for (const auto& candidate : candidates) {
    struct stat info;
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if (device && info.st_dev != *device) continue;
    std::string templ = (candidate / "velk-update-XXXXXX").string();
    // mkdtemp replaces the X's in `templ` itself, so the string then holds the real name. On
    // failure the next candidate is tried.
    if (::mkdtemp(templ.data())) return PrivateDir(templ);  // mkdtemp makes it 0700
  }
  return std::unexpected(device ? "no private directory could be made on the program file's file system"
                                : "no private directory could be made");
}

}  // namespace platform::updater
