/*
 * Both public functions go through app_dir, which appends the application identifier to a base
 * directory looked up per call and turns a missing base into an error text.
 */
#include "store/app_dirs.hpp"

#include "platform/base/user_dirs.hpp"

namespace velk_ithra_lib::store {
namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> app_dir(std::optional<fs::path> base) {
  if (!base) return std::unexpected("unknown path");
  return *base / kAppIdentifier;
}

}  // namespace

std::expected<fs::path, std::string> app_config_dir() {
  return app_dir(platform::base::base_config_dir());
}

std::expected<fs::path, std::string> app_cache_dir() {
  return app_dir(platform::base::base_cache_dir());
}

}  // namespace velk_ithra_lib::store
