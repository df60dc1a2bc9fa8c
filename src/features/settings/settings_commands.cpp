#include "features/settings/settings_commands.hpp"

#include <memory>

#include "platform/runtime/runtime.hpp"
#include "store/store.hpp"

namespace velk_ithra_lib::settings {
namespace {

platform::runtime::SerialQueue& settings_line() {
  static auto* line = new platform::runtime::SerialQueue("settings-store");
  return *line;
}

}  // namespace

LoadResult load_settings() {
  auto path = store::settings_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return store::read_json_file(*path);
}

SaveResult save_settings(store::Json settings) {
  auto path = store::settings_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return store::write_pretty_json(*path, settings);
}

// A path that cannot be resolved is answered in line as well, so that the answers keep the requests' order.
void load_settings_in_line(std::function<void(LoadResult)> done) {
  settings_line().post([path = store::settings_path(), done = std::move(done)] {
    if (!path) return done(std::unexpected(path.error()));
    done(store::read_json_file(*path));
  });
}

void save_settings_in_line(store::Json settings, std::function<void(SaveResult)> done) {
  // Shared: the line takes copyable jobs, and a document is not copied.
  auto document = std::make_shared<store::Json>(std::move(settings));
  // The process's end waits for a save from the moment it is asked for.
  auto hold = std::make_shared<platform::runtime::ExitHold>();
  settings_line().post([path = store::settings_path(), document, hold, done = std::move(done)]() mutable {
    if (!path) return done(std::unexpected(path.error()));
    auto written = store::write_pretty_json(*path, *document);
    document.reset();
    done(std::move(written));
  });
}

}  // namespace velk_ithra_lib::settings
