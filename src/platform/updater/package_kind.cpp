#include "platform/updater/package_kind.hpp"

#ifndef VELK_PACKAGE_KIND
#define VELK_PACKAGE_KIND "appimage"
#endif

namespace platform::updater {
namespace {

std::string_view word_of(PackageKind kind) {
  switch (kind) {
    case PackageKind::appimage:
      return "appimage";
    case PackageKind::deb:
      return "deb";
    case PackageKind::rpm:
      return "rpm";
    case PackageKind::none:
      break;
  }
  return {};
}

// Only what this program is built for; the feed format would allow other systems and machines.
constexpr std::string_view kTarget = "linux-x86_64";

}  // namespace

std::optional<PackageKind> package_kind_from_word(std::string_view word) {
  for (auto kind : {PackageKind::none, PackageKind::appimage, PackageKind::deb, PackageKind::rpm}) {
    if (word == (kind == PackageKind::none ? "none" : word_of(kind))) return kind;
  }
  return std::nullopt;
}

PackageKind recorded_package_kind() {
  // A bad build setting is caught when the program is configured (cmake/package_kind.cmake).
  static const PackageKind kind = package_kind_from_word(VELK_PACKAGE_KIND).value_or(PackageKind::none);
  return kind;
}

std::vector<std::string> platform_keys(PackageKind kind) {
  std::vector<std::string> keys;
  if (kind != PackageKind::none) keys.push_back(std::string(kTarget) + '-' + std::string(word_of(kind)));
  keys.emplace_back(kTarget);
  return keys;
}

}  // namespace platform::updater
