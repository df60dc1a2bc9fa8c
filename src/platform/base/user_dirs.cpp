/*
 * Finds the user's directories, environment first. Both base directories go through base_dir,
 * which takes an absolute variable or else appends a fixed name to home_dir; that in turn falls
 * back from HOME to the password database.
 */
#include "platform/base/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform::base {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> password_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit, so the buffer doubles, 4096 to 8192 and on; once it
    // holds 1 MiB, a further ERANGE gives nothing.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
      return std::nullopt;
    // Copied into a path here because pw_dir points into `buffer`, which dies on return.
    return fs::path(found->pw_dir);
  }
}

// A relative or empty XDG variable is ignored, as the XDG rules say.
std::optional<fs::path> base_dir(const char* variable, const char* under_home) {
  const char* base = std::getenv(variable);
  if (base != nullptr && *base == '/') return fs::path(base);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / under_home;
}

}  // namespace

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  return password_database_home();
}

std::optional<fs::path> base_config_dir() {
  return base_dir("XDG_CONFIG_HOME", ".config");
}

std::optional<fs::path> base_cache_dir() {
  return base_dir("XDG_CACHE_HOME", ".cache");
}

}  // namespace platform::base
