#pragma once
// The user's home and base directories, resolved from the environment on every call: nothing is cached,
// created or looked at on disk.
#include <filesystem>
#include <optional>

namespace platform::base {

// HOME when set and not empty, taken as it stands even when relative; otherwise the home directory that the
// password database records for the real user; nothing when neither names one.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when absolute, else the home directory's ".config"; nothing when neither exists.
std::optional<std::filesystem::path> base_config_dir();

// $XDG_CACHE_HOME when absolute, else the home directory's ".cache"; nothing when neither exists.
std::optional<std::filesystem::path> base_cache_dir();

}  // namespace platform::base
