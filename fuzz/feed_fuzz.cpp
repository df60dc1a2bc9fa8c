// The update feed as the server sends it: the document, the decision for each kind of package, and the dates.
#include <cstdint>
#include <string_view>

#include "manifest/identity.hpp"
#include "platform/json/reader.hpp"
#include "platform/updater/feed.hpp"

using namespace platform::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)is_rfc3339_date_time(text);
  auto document = platform::json::parse(text);
  if (!document) return 0;
  auto feed = read_feed_document(*document);
  if (!feed) return 0;
  static const Version current = *Version::parse(velk_ithra_lib::manifest::kVersion);
  for (auto kind : {PackageKind::none, PackageKind::appimage, PackageKind::deb, PackageKind::rpm})
    (void)offered_update(*feed, current, kind);
  if (feed->pub_date) (void)is_rfc3339_date_time(*feed->pub_date);
  return 0;
}
