/*
 * Turns an already parsed update feed into a checked FeedDocument, then picks from it the update
 * that fits this package. Reading comes first and stops at the first fault with a text naming it,
 * so the choosing step works on URLs and dates whose form has been checked. Nothing here keeps
 * state or touches the network: errors and results travel only through the return values. The
 * small text scanners share one position, which moves forward only past text they accepted.
 */
#include "platform/updater/feed.hpp"

#include <algorithm>

namespace platform::updater {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads exactly `width` digits at `pos` and advances it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t width) {
  if (pos + width > s.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return value;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The month must already be 1 to 12, since it indexes the table. A century is a leap year only
// when 400 divides it: February has 29 days in 2000 but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// A URL with a scheme and an authority; the HTTP client decides later which schemes it accepts.
bool is_absolute_url(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  auto scheme = url.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return false;
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [&](char c) { return alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }))
    return false;
  auto rest = url.substr(colon + 3);
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets them through.
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// `where` opens every error text, because the value may be one platform's object or the whole
// feed. Keys other than the two read here are ignored.
std::expected<PlatformEntry, std::string> read_entry(const json::Value& value, const std::string& where) {
  if (!value.is_object()) return std::unexpected(where + " is not an object");
  PlatformEntry entry;
  for (auto [key, field] : {std::pair{"url", &entry.url}, std::pair{"signature", &entry.signature}}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(where + " has no \"" + key + "\"");
    if (!it->is_string()) return std::unexpected(where + ": \"" + key + "\" is not a string");
    *field = it->get<std::string>();
  }
  if (!is_absolute_url(entry.url)) return std::unexpected(where + ": \"url\" is not an absolute URL");
  return entry;
}

// Two layers: the outer one fails on a wrong type, the inner one is empty when the key is absent.
// A JSON null is not a string, so it is an error and not an absent value.
std::expected<std::optional<std::string>, std::string> optional_string(const json::Value& doc,
                                                                       const char* key) {
  auto it = doc.find(key);
  if (it == doc.end()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(std::string("\"") + key + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return false;
  auto month = digits(s, pos, 2);
  if (!month || *month < 1 || *month > 12 || !expect(s, pos, '-')) return false;
  auto day = digits(s, pos, 2);
  // The month's range was checked above, before days_in_month uses it. 2023-02-29 ends here,
  // 2024-02-29 goes on.
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return false;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't')) return false;
  ++pos;
  auto hour = digits(s, pos, 2);
  if (!hour || *hour > 23 || !expect(s, pos, ':')) return false;
  auto minute = digits(s, pos, 2);
  if (!minute || *minute > 59 || !expect(s, pos, ':')) return false;
  auto second = digits(s, pos, 2);
  if (!second || *second > 60) return false;  // 60: a leap second
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    auto start = pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    // A point needs at least one digit after it: "12:00:00.Z" is refused.
    if (pos == start) return false;
  }
  // The zone is required; a time without "Z" or an offset is no valid date-time.
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  ++pos;
  auto off_hour = digits(s, pos, 2);
  if (!off_hour || *off_hour > 23 || !expect(s, pos, ':')) return false;
  auto off_minute = digits(s, pos, 2);
  return off_minute && *off_minute <= 59 && pos == s.size();
}

std::expected<FeedDocument, std::string> read_feed_document(const json::Value& doc) {
  if (!doc.is_object()) return std::unexpected("the update feed is not a JSON object");
  FeedDocument feed;

  auto version_it = doc.find("version");
  // "name" stands in only when "version" is absent; a "version" of the wrong type still fails
  // below.
  if (version_it == doc.end()) version_it = doc.find("name");
  if (version_it == doc.end()) return std::unexpected("the update feed has no \"version\"");
  if (!version_it->is_string()) return std::unexpected("the update feed's version is not a string");
  auto version_text = version_it->get_ref<const std::string&>();
  auto version = Version::parse(strip_leading_v(version_text));
  if (!version)
    return std::unexpected("the update feed's version \"" + version_text +
                           "\" is invalid: " + version.error());
  feed.version = std::move(*version);

  auto notes = optional_string(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  feed.notes = std::move(*notes);

  auto pub_date = optional_string(doc, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  // The first star opens the expected, the second the optional; an absent date skips the check.
  if (*pub_date && !is_rfc3339_date_time(**pub_date))
    return std::unexpected("\"pub_date\" is not an RFC 3339 date-time: " + **pub_date);
  feed.pub_date = std::move(*pub_date);

  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return std::unexpected("\"platforms\" is not an object");
    // Set before the loop, so an empty object still counts as a feed with platforms, one that
    // matches none.
    feed.platforms.emplace();
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_entry(value, "platform \"" + key + "\"");
      // One bad entry refuses the whole feed, even when it belongs to another platform.
      if (!entry) return std::unexpected(entry.error());
      feed.platforms->emplace(key, std::move(*entry));
    }
  } else {
    auto entry = read_entry(doc, "the update feed");
    if (!entry) return std::unexpected(entry.error());
    feed.everywhere = std::move(*entry);
  }
  return feed;
}

std::expected<std::optional<Update>, std::string> offered_update(const FeedDocument& feed,
                                                                 const Version& current, PackageKind kind) {
  // Tested before the platform lookup: a feed with an equal or older version means no update, not
  // an error, even if it lacks this platform.
  if (!(feed.version > current)) return std::nullopt;

  const PlatformEntry* entry = feed.everywhere ? &*feed.everywhere : nullptr;
  if (feed.platforms) {
    // The order of platform_keys is the order of preference: the first key found in the feed wins.
    for (const auto& key : platform_keys(kind)) {
      if (auto it = feed.platforms->find(key); it != feed.platforms->end()) {
        entry = &it->second;
        break;
      }
    }
  }
  if (!entry) {
    auto keys = platform_keys(kind);
    std::string tried;
    for (const auto& k : keys) tried += (tried.empty() ? "" : ", ") + k;
    return std::unexpected("the update feed has no entry for this platform (" + tried + ")");
  }
  return Update{feed.version.to_string(), entry->url, entry->signature, feed.notes, feed.pub_date};
}

}  // namespace platform::updater
