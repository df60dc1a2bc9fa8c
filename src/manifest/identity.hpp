#pragma once
// Who the program is and where it looks for updates: compiled-in constants. The services it talks to are in
// endpoints.hpp.
#include <string_view>

#include "manifest/version.hpp"  // kVersion, generated from the project's version

namespace velk_ithra_lib::manifest {

inline constexpr std::string_view kProductName = "Velk Ithra";
inline constexpr std::string_view kMainBinaryName = "VelkIthra";
inline constexpr std::string_view kIdentifier = "app.velkithra.overlay";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kUpdateFeed = "https://updates.velkithra.app/velk/latest.json";
inline constexpr std::string_view kDownloadPage = "https://velkithra.app/tools/velk";

}  // namespace velk_ithra_lib::manifest
