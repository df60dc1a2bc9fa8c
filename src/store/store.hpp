#pragma once
// The JSON document store: reads a file as one JSON value and writes one value as a file, replacing the
// file as a whole so that a reader sees the previous document or the new one, never part of one.
// Errors are texts; a system error reads as its description and number, "Is a directory (os error 21)".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/json_record.hpp"

namespace velk_ithra_lib::store {

// "settings.json" in the application configuration directory.
std::expected<std::filesystem::path, std::string> settings_path();

// The document in the file, or nothing when the file is missing, unreadable, not valid UTF-8, or not
// exactly one JSON value (no byte-order mark, nesting up to 127 levels). The reason is not reported.
std::optional<Json> read_json_file(const std::filesystem::path& path);

// Stores the document in the compact form.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, const Json& document);

// Stores the document in the pretty form.
std::expected<void, std::string> write_pretty_json(const std::filesystem::path& path, const Json& document);

// Creates the missing parent directories, writes the bytes to the temporary sibling, flushes them to
// disk and renames the sibling over the target. On any failure the target keeps its previous content and
// the sibling this call wrote is removed. A symbolic link at the target is replaced, not followed.
// Writes of one path in this process take turns, since they share the sibling.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view bytes);

// The sibling a write goes through: the file name with its extension (after the last dot, unless that
// dot starts the name) replaced by "json.tmp", or ".json.tmp" appended when it has none.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

}  // namespace velk_ithra_lib::store
