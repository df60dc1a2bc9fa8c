#pragma once
// The settings commands' bodies. The command layer runs them on the settings document's own line, off the
// main thread; the synchronous forms run their file work on the caller's thread.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "store/json_record.hpp"

namespace velk_ithra_lib::settings {

using LoadResult = std::expected<std::optional<store::Json>, std::string>;
using SaveResult = std::expected<void, std::string>;

// The document stored in "settings.json", or nothing when there is no usable one. Fails only when the
// configuration directory cannot be resolved.
LoadResult load_settings();

// Stores the document in "settings.json", pretty.
SaveResult save_settings(store::Json settings);

// The same two on the settings document's line: one thread that reads and writes "settings.json" one request
// at a time, in the order they were made, so that the main loop never waits for the disk and a load made
// after a save reads what it stored. The path is resolved on the caller's thread; `done` gets the result on
// the line, once the file work has ended (for a save, after the rename).
void load_settings_in_line(std::function<void(LoadResult)> done);
void save_settings_in_line(store::Json settings, std::function<void(SaveResult)> done);

}  // namespace velk_ithra_lib::settings
