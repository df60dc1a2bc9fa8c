#pragma once
// The update feed document and the decision it leads to: which entry this build takes and whether the
// offered version is an update at all.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "platform/updater/package_kind.hpp"
#include "platform/updater/semver.hpp"

namespace platform::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct FeedDocument {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // Present when the feed has "platforms"; otherwise `everywhere` serves every platform.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> everywhere;
};

// An offered update, ready to download.
struct Update {
  std::string version;  // canonical form, never a leading 'v'
  std::string url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Fails when the document does not fit the feed format (the error says what is wrong).
std::expected<FeedDocument, std::string> read_feed_document(const json::Value& document);

// Nothing when the offered version is not strictly newer than `current`; an error when it is newer but the
// feed has no entry for this build.
std::expected<std::optional<Update>, std::string> offered_update(const FeedDocument& feed,
                                                                 const Version& current, PackageKind kind);

// RFC 3339 date-time ("2024-05-01T12:30:00Z", "2024-05-01T12:30:00.5+02:00"), with real calendar ranges.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace platform::updater
