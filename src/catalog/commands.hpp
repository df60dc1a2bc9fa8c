#pragma once
// The catalogue commands' bodies. They are called from runtime worker tasks; their file work runs on the
// runtime's blocking pool, so never call them on the main thread.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "settings/json_record.hpp"

namespace velk_ithra_lib::catalog {

// "catalog.json" in the application cache directory.
std::expected<std::filesystem::path, std::string> catalog_path();

// The document stored in "catalog.json", or nothing when there is no usable one. Fails only when the
// cache directory cannot be resolved.
std::expected<std::optional<settings::Json>, std::string> load_catalog();

// Stores the document in "catalog.json", compact.
std::expected<void, std::string> save_catalog(settings::Json catalog);

}  // namespace velk_ithra_lib::catalog
