#pragma once
// Installs a Debian or RPM package with the system's package tool. Elevation goes through pkexec; when that
// fails, the user's password is asked for graphically and handed to "sudo -S" on its standard input only.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/updater/package_kind.hpp"

namespace platform::updater {

// `package` is the verified package file; `kind` is deb or rpm; `program_file` is the installed program,
// whose directory is the last place the package may wait in. The package's format is checked before anything
// runs.
std::expected<void, std::string> install_system_package(const std::filesystem::path& package,
                                                        PackageKind kind,
                                                        const std::filesystem::path& program_file);

}  // namespace platform::updater
