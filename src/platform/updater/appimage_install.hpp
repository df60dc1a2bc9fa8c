#pragma once
// Replaces the program file with a new AppImage: either the package itself, or the first AppImage inside a
// gzip-compressed tar package. The old file is kept aside until the new one is in place. The new file takes
// the old file's permission bits (never a set-id bit), so that the program stays executable whatever the
// package says. A program file reached through symbolic links is replaced where the links lead; the links
// stay as they are.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::updater {

// `package` is the verified package file.
std::expected<void, std::string> install_appimage(const std::filesystem::path& package,
                                                  const std::filesystem::path& target);

}  // namespace platform::updater
