/*
 * Keeps one JSON document, catalog.json in the application cache directory. Both operations
 * resolve the path on the calling thread, then hand the file work to the runtime's blocking pool
 * and wait there for its result. A path that cannot be resolved and an exception out of the pool
 * both come back as error text.
 */
#include "catalog/commands.hpp"

#include <exception>
#include <utility>

#include "platform/runtime/runtime.hpp"
#include "settings/app_dirs.hpp"
#include "settings/store.hpp"

namespace velk_ithra_lib::catalog {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> catalog_path() {
  auto dir = settings::app_cache_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "catalog.json";
}

std::expected<std::optional<settings::Json>, std::string> load_catalog() {
  auto path = catalog_path();
  if (!path) return std::unexpected(std::move(path.error()));
  try {
    return platform::runtime::blocking([path = std::move(*path)] { return settings::read_json_file(path); });
  } catch (const std::exception& e) {
    return std::unexpected(e.what());  // the blocking job never ran to its end
  }
}

std::expected<void, std::string> save_catalog(settings::Json catalog) {
  auto path = catalog_path();
  if (!path) return std::unexpected(std::move(path.error()));
  try {
    // The job owns the path and the document, so it refers to nothing in the caller's frame.
    return platform::runtime::blocking([path = std::move(*path), catalog = std::move(catalog)] {
      return settings::write_json_file(path, catalog);
    });
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

}  // namespace velk_ithra_lib::catalog
