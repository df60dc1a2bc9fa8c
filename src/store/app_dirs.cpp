#include "store/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace velk_ithra_lib::settings {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> password_database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
      return std::nullopt;
    return fs::path(found->pw_dir);
  }
}

// HOME is taken as it stands, even when relative.
std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home);
  return password_database_home();
}

std::expected<fs::path, std::string> app_dir(const char* variable, const char* fallback) {
  const char* base = std::getenv(variable);
  if (base != nullptr && *base == '/') return fs::path(base) / kAppIdentifier;
  auto home = home_dir();
  if (!home) return std::unexpected("unknown path");
  return *home / fallback / kAppIdentifier;
}

}  // namespace

std::expected<fs::path, std::string> app_config_dir() {
  return app_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<fs::path, std::string> app_cache_dir() {
  return app_dir("XDG_CACHE_HOME", ".cache");
}

}  // namespace velk_ithra_lib::settings
