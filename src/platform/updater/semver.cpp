/*
 * Reads semantic versions, writes them back as text and puts them in order. Version::parse cuts
 * the text from the right: build metadata, then pre-release, then the three numbers. The
 * comparison goes the other way, from the major number down to the build metadata, and stops at
 * the first difference. Identifiers stay strings, so their size has no limit, while the three
 * numbers must fit in 64 bits.
 */
#include "platform/updater/semver.hpp"

#include <algorithm>
#include <charconv>

namespace platform::updater {
namespace {

bool is_digits(std::string_view s) {
  // The empty test is needed because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " number");
  // "0" passes, "01" does not.
  if (s.size() > 1 && s[0] == '0') return std::unexpected(std::string(what) + " number has a leading zero");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // All characters are digits by now, so overflow is what fails here: 18446744073709551615 is
  // accepted, one more is not.
  if (ec != std::errc() || end != s.data() + s.size())
    return std::unexpected(std::string(what) + " number is too large");
  return value;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  const char* what = pre_release ? "pre-release" : "build metadata";
  for (;;) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    // This catches "", "a..b" and "rc.", where the last dot leaves an empty identifier behind it.
    if (id.empty()) return std::unexpected(std::string("empty ") + what + " identifier");
    if (!std::all_of(id.begin(), id.end(), is_identifier_char))
      return std::unexpected(std::string("invalid character in ") + what);
    // Only all-digit identifiers are concerned: "01" is refused, "0a" is fine.
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected("numeric pre-release identifier has a leading zero");
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers compare by value, without limit on their size: longer digit strings (after any leading
// zeros, which build metadata allows) are larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Leaves at least one digit, so "000" becomes "0" and not an empty string.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  auto sa = strip(a), sb = strip(b);
  // With leading zeros gone, length decides first: "10" beats "9", which a plain text comparison
  // would get wrong. Equal lengths can then be compared as text.
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  return a.compare(b) <=> 0;  // "01" and "1" are equal in value but not the same text
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) return compare_numeric(a, b);
  // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list is the start of the other, the shorter is lower: "rc" comes before "rc.1".
  return a.size() <=> b.size();
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  Version v;
  // The '+' is looked for first because build metadata may contain hyphens: "1.0.0+a-b" has no
  // pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(text.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first hyphen separates; in "1.0.0-x-y" the pre-release is "x-y".
  auto hyphen = text.find('-');
  if (hyphen != std::string_view::npos) {
    auto pre = parse_identifiers(text.substr(hyphen + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre_release = std::move(*pre);
    text = text.substr(0, hyphen);
  }
  auto dot1 = text.find('.');
  // A missing first dot is carried over as npos, since npos + 1 would wrap to 0 and search from
  // the start.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::unexpected("expected major.minor.patch");
  auto major = parse_number(text.substr(0, dot1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(text.substr(dot2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::to_string() const {
  auto join = [](const std::vector<std::string>& ids) {
    std::string s;
    for (const auto& id : ids) {
      // parse() never stores an empty identifier, so an empty `s` means the first one.
      if (!s.empty()) s += '.';
      s += id;
    }
    return s;
  };
  std::string s = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  if (!pre_release.empty()) s += '-' + join(pre_release);
  if (!build.empty()) s += '+' + join(build);
  return s;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  // Build metadata counts as the last tie-break: 1.0.0+2 ranks above 1.0.0+1, and both rank above
  // plain 1.0.0.
  return compare_lists(a.build, b.build);
}

// Removes every leading 'v', so "vv1.0.0" also becomes "1.0.0"; a capital 'V' stays.
std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace platform::updater
