// Version texts from feeds and signed comments: a version that reads back from its own text is the same
// version, and ordering agrees with itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/updater/semver.hpp"

using platform::updater::Version;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two versions: the input split at its first NUL.
  const auto split = text.find('\0');
  auto a = Version::parse(platform::updater::strip_leading_v(text.substr(0, split)));
  if (!a) return 0;
  auto again = Version::parse(a->to_string());
  if (!again || *again != *a || again->to_string() != a->to_string()) std::abort();
  if (split == std::string_view::npos) return 0;
  auto b = Version::parse(text.substr(split + 1));
  if (!b) return 0;
  if ((*a <=> *b) != (0 <=> (*b <=> *a))) std::abort();
  if ((*a == *b) != (a->to_string() == b->to_string())) std::abort();
  return 0;
}
