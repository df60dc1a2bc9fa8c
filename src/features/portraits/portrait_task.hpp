#pragma once
// The "portrait" scheme's answers: from the disk cache "portraits-256" in the application cache
// directory, or fetched, stored and remembered (an empty ".missing" marker for an NPC without portrait).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/scheme/scheme.hpp"

namespace velk_ithra_lib::portraits {

// Hands the one response of a request back to the scheme.
using PortraitAnswer = std::function<void(platform::scheme::Response)>;
// The application cache directory, or why it cannot be resolved.
using CacheDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// The id in a request's URI path: leading slashes and every trailing ".png" removed, then one to nine
// ASCII digits, kept as they are ("0123" and "123" are two ids). Anything after a '?' is ignored.
std::optional<std::string> parse_portrait_path(std::string_view path);

// Content-Type "image/png" only for 200; the year-long immutable Cache-Control when cacheable.
platform::scheme::Response portrait_response(std::uint16_t status, std::string body, bool cacheable);

// Whether the path's metadata can be read (links followed); any error is false. Blocking.
bool path_exists(const std::filesystem::path& path);

// The cache's answer for an id: its portrait file (200), its miss marker (404), or nothing. Blocking.
std::optional<platform::scheme::Response> answer_from_cache(const std::filesystem::path& cache_dir,
                                                            const std::string& id);

// Fetches the portrait, stores an image or remembers a miss in the cache, and gives the answer. Blocking,
// for as long as the sources take: run it on the network pool.
platform::scheme::Response fetch_and_store(const std::filesystem::path& cache_dir, const std::string& id);

// The scheme handler's work for one request: answers 400 at once for a path that is no id, or starts one
// detached portrait task that answers later from another thread. Never blocks.
void handle_portrait(std::string path, PortraitAnswer respond, CacheDirResolver resolve_cache_dir);

// Deletes "portraits", the cache of an older layout, in the given directory; errors are dropped. Blocking.
void remove_legacy_portraits(const std::filesystem::path& cache_dir);

// How many image stores this process has started: the number the next temporary file name carries.
std::uint64_t stores_started();

}  // namespace velk_ithra_lib::portraits
