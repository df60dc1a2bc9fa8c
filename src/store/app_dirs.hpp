#pragma once
// The application's configuration and cache directories: the user's base directory joined with the
// application identifier. Resolved from the environment on every call, so a changed HOME or XDG variable
// takes effect at once; nothing is cached, created or looked at on disk.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "manifest/identity.hpp"

namespace velk_ithra_lib::store {

inline constexpr std::string_view kAppIdentifier = manifest::kIdentifier;

// $XDG_CONFIG_HOME when absolute, else the home directory's ".config"; "unknown path" when neither exists.
std::expected<std::filesystem::path, std::string> app_config_dir();

// $XDG_CACHE_HOME when absolute, else the home directory's ".cache"; "unknown path" when neither exists.
std::expected<std::filesystem::path, std::string> app_cache_dir();

}  // namespace velk_ithra_lib::store
