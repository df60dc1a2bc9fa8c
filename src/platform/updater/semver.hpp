#pragma once
// Semantic versions: strict reading of the 2.0.0 grammar and precedence, with build metadata as the last
// tie-break so that two different version texts never compare equal.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The exact grammar: no leading "v", no leading zeros in numbers, no empty identifiers.
  static std::expected<Version, std::string> parse(std::string_view text);

  // major.minor.patch[-pre][+build]
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Drops every leading 'v' (feeds and signed comments may write "v2.8.0" or even "vv2.8.0").
std::string_view strip_leading_v(std::string_view text);

}  // namespace platform::updater
