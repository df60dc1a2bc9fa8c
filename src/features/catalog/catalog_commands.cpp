#include "features/catalog/catalog_commands.hpp"

#include <future>
#include <memory>
#include <utility>

#include "platform/runtime/memory_return.hpp"
#include "platform/runtime/runtime.hpp"
#include "store/app_dirs.hpp"
#include "store/store.hpp"

namespace velk_ithra_lib::catalog {

namespace fs = std::filesystem;

namespace {

// Loads run one at a time, on a line of their own. Each holds megabytes (the file's text, then its answer)
// and a page can start any number at once: side by side they would hold them all together, and fill the
// blocking pool that saves need. Their answers cross to the page at its pace, so a load also waits for those
// before it to be nearly across. A load promises nothing to save: nothing here holds the process's end.
platform::runtime::SerialQueue& load_line() {
  static auto* line = new platform::runtime::SerialQueue("catalog-loads");
  return *line;
}

}  // namespace

std::expected<fs::path, std::string> catalog_path() {
  auto dir = store::app_cache_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "catalog.json";
}

void load_catalog(std::function<void(LoadResult)> done) {
  auto path = catalog_path();
  if (!path) return done(std::unexpected(std::move(path.error())));
  load_line().post([path = std::move(*path), done = std::move(done)] {
    platform::runtime::wait_for_crossings(1);
    done(store::read_json_file(path));
  });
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
