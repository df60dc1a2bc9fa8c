#pragma once
// The settings commands' bodies. They run on the main thread, file work included.
#include <expected>
#include <optional>
#include <string>

#include "settings/json_record.hpp"

namespace velk_ithra_lib::settings {

// The document stored in "settings.json", or nothing when there is no usable one. Fails only when the
// configuration directory cannot be resolved.
std::expected<std::optional<Json>, std::string> load_settings();

// Stores the document in "settings.json", pretty.
std::expected<void, std::string> save_settings(Json settings);

}  // namespace velk_ithra_lib::settings
