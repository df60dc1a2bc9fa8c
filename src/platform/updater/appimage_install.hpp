#pragma once
// Replaces the program file with a new AppImage: either the package itself, or the first AppImage inside a
// gzip-compressed tar package. The old file is kept aside until the new one is in place.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::updater {

std::expected<void, std::string> install_appimage(std::string_view package,
                                                  const std::filesystem::path& target);

}  // namespace platform::updater
