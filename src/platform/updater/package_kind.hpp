#pragma once
// The kind of Linux package this executable was shipped in. It is fixed when the program is built
// (cmake -DVELK_PACKAGE_KIND=appimage|deb|rpm|none) and chooses the feed's platform keys and the installer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

enum class PackageKind { none, appimage, deb, rpm };

PackageKind recorded_package_kind();

std::optional<PackageKind> package_kind_from_word(std::string_view word);

// The feed's platform keys for this machine, most specific first ("linux-x86_64-appimage", "linux-x86_64").
std::vector<std::string> platform_keys(PackageKind kind);

}  // namespace platform::updater
