#include "features/catalog/catalog_commands.hpp"

#include <future>
#include <memory>
#include <utility>

#include "platform/runtime/runtime.hpp"
#include "store/app_dirs.hpp"
#include "store/store.hpp"

namespace velk_ithra_lib::catalog {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> catalog_path() {
  auto dir = store::app_cache_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "catalog.json";
}

void load_catalog(std::function<void(LoadResult)> done) {
  auto path = catalog_path();
  if (!path) return done(std::unexpected(std::move(path.error())));
  platform::runtime::blocking_then(
      [path = std::move(*path)] { return LoadResult(store::read_json_file(path)); }, std::move(done));
}

void save_catalog(store::Json catalog, std::function<void(SaveResult)> done) {
  auto hold = std::make_shared<platform::runtime::ExitHold>();
  auto path = catalog_path();
  if (!path) return done(std::unexpected(std::move(path.error())));
  platform::runtime::blocking_then(
      [path = std::move(*path), catalog = std::move(catalog), hold]() mutable {
        auto result = store::write_json_file(path, catalog);
        hold.reset();  // written (or failed): the process may end now
        return result;
      },
      std::move(done));
}

LoadResult load_catalog() {
  std::promise<LoadResult> result;
  auto future = result.get_future();
  load_catalog([&result](LoadResult r) { result.set_value(std::move(r)); });
  return future.get();
}

SaveResult save_catalog(store::Json catalog) {
  std::promise<SaveResult> result;
  auto future = result.get_future();
  save_catalog(std::move(catalog), [&result](SaveResult r) { result.set_value(std::move(r)); });
  return future.get();
}

}  // namespace velk_ithra_lib::catalog
