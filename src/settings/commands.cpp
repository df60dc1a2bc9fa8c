/*
 * Both functions resolve the settings path first and pass its error on unchanged, so a failed
 * lookup neither reads nor writes a document.
 */
#include "settings/commands.hpp"

#include "settings/store.hpp"

namespace velk_ithra_lib::settings {

std::expected<std::optional<Json>, std::string> load_settings() {
  auto path = settings_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return read_json_file(*path);
}

std::expected<void, std::string> save_settings(Json settings) {
  auto path = settings_path();
  if (!path) return std::unexpected(std::move(path.error()));
  return write_pretty_json(*path, settings);
}

}  // namespace velk_ithra_lib::settings
