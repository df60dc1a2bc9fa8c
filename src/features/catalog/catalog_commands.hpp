#pragma once
// The catalogue commands' bodies. Their file work runs on the runtime's blocking pool.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/json_record.hpp"

namespace velk_ithra_lib::catalog {

using LoadResult = std::expected<std::optional<store::Json>, std::string>;
using SaveResult = std::expected<void, std::string>;

// "catalog.json" in the application cache directory.
std::expected<std::filesystem::path, std::string> catalog_path();

// The document stored in "catalog.json", or nothing when there is no usable one; fails only when the cache
// directory cannot be resolved. Loads take turns on a thread of their own, and `done` gets the result there;
// the caller's thread is not held.
void load_catalog(std::function<void(LoadResult)> done);

// Stores the document in "catalog.json", compact; `done` gets the result on a worker. From this call
// until the file is written the process's end waits for the save.
void save_catalog(store::Json catalog, std::function<void(SaveResult)> done);

// The same, waiting for the result on the calling thread (never the main thread or a worker).
LoadResult load_catalog();
SaveResult save_catalog(store::Json catalog);

}  // namespace velk_ithra_lib::catalog
