/*
 * Feeds JSON documents to the updater's feed reader and checks whether each one leads to an
 * update, to no update or to an error. A helper runs the whole path from text to decision: parse,
 * read the document, then ask for an offer for a given running version and package kind. Tables
 * state the expected outcome for each document, and further tests pin the choice of platform key
 * and the accepted date-time forms. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "platform/updater/feed.hpp"

namespace up = platform::updater;

namespace {

// The empty defaults let an outcome without an update be built from its kind alone, as in
// {Outcome::error}.
struct Outcome {
  enum Kind { update, none, error } kind;
  std::string url = {};
  std::string version = {};
};

// Both an unreadable document and a failed offer become error, so a case cannot tell the two
// stages apart. The current version is dereferenced unchecked and must be text that Version::parse
// accepts. With the default 2.7.0, a feed at 2.8.0 gives update and one at 2.6.9 gives none.
Outcome evaluate(std::string_view text, up::PackageKind kind = up::PackageKind::appimage,
                 std::string_view current = "2.7.0") {
  auto doc = up::read_feed_document(platform::json::Value::parse(text));
  if (!doc) return {Outcome::error};
  auto offered = up::offered_update(*doc, *up::Version::parse(current), kind);
  if (!offered) return {Outcome::error};
  // The offer is an optional inside a result: the line above asks whether the decision succeeded,
  // this one whether it found anything to install.
  if (!*offered) return {Outcome::none};
  // The documents that lead to an update all carry this signature, so one check here serves them
  // all; a new case with another signature would fail here. EXPECT is needed because ASSERT
  // returns without a value, which this function cannot do.
  EXPECT_EQ((*offered)->signature, "c2ln");
  return {Outcome::update, (*offered)->url, (*offered)->version};
}

TEST(UpdaterFeed, DecidesUpdateNoUpdateOrErrorFromTheDocument) {
  struct Case {
    const char* name;
    const char* document;
    Outcome::Kind kind;
    const char* url = "";
    const char* version = "";
  };
  // Rows are grouped by outcome: update, none, error. A version that is not newer needs no usable
  // entry: 2.7.0 with empty platforms gives none, while 2.8.0 with only a windows key gives error.
  // 2.7.0-rc.1 gives none because a pre-release ranks below its release.
  const Case cases[] = {
      {"appimage key wins over the plain one",
       R"({"version":"2.8.0","platforms":{
            "linux-x86_64":{"url":"https://h/plain","signature":"c2ln"},
            "linux-x86_64-appimage":{"url":"https://h/appimage","signature":"c2ln"}}})",
       Outcome::update, "https://h/appimage", "2.8.0"},
      {"falls back to the plain key",
       R"({"version":"2.8.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"c2ln"}}})",
       Outcome::update, "https://h/plain", "2.8.0"},
      {"top-level pair serves every platform",
       R"({"version":"2.8.0","url":"https://h/any","signature":"c2ln"})", Outcome::update, "https://h/any",
       "2.8.0"},
      {"leading v characters dropped", R"({"version":"vv2.8.0","url":"https://h/any","signature":"c2ln"})",
       Outcome::update, "https://h/any", "2.8.0"},
      {"name instead of version", R"({"name":"v2.8.0-beta.1","url":"https://h/any","signature":"c2ln"})",
       Outcome::update, "https://h/any", "2.8.0-beta.1"},
      {"valid pub_date and notes",
       R"({"version":"2.8.0","notes":"fixes","pub_date":"2024-05-01T12:30:00.5+02:00","url":"https://h/any","signature":"c2ln"})",
       Outcome::update, "https://h/any", "2.8.0"},
      {"unknown members ignored",
       R"({"version":"2.8.0","url":"https://h/any","signature":"c2ln","channel":{"x":1}})", Outcome::update,
       "https://h/any", "2.8.0"},

      {"same version", R"({"version":"2.7.0","url":"https://h/any","signature":"c2ln"})", Outcome::none},
      {"same version with a v", R"({"version":"v2.7.0","url":"https://h/any","signature":"c2ln"})",
       Outcome::none},
      {"older version", R"({"version":"2.6.9","url":"https://h/any","signature":"c2ln"})", Outcome::none},
      {"pre-release of the running version",
       R"({"version":"2.7.0-rc.1","url":"https://h/any","signature":"c2ln"})", Outcome::none},
      {"not newer even without an entry", R"({"version":"2.7.0","platforms":{}})", Outcome::none},

      {"neither platform key",
       R"({"version":"2.8.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"c2ln"}}})",
       Outcome::error},
      {"no platforms and no url", R"({"version":"2.8.0","signature":"c2ln"})", Outcome::error},
      {"malformed pub_date",
       R"({"version":"2.8.0","pub_date":"2024-13-01T00:00:00Z","url":"https://h/any","signature":"c2ln"})",
       Outcome::error},
      {"pub_date without time",
       R"({"version":"2.8.0","pub_date":"2024-05-01","url":"https://h/any","signature":"c2ln"})",
       Outcome::error},
      {"version not semantic", R"({"version":"latest","url":"https://h/any","signature":"c2ln"})",
       Outcome::error},
      {"version not a string", R"({"version":280,"url":"https://h/any","signature":"c2ln"})", Outcome::error},
      {"no version", R"({"url":"https://h/any","signature":"c2ln"})", Outcome::error},
      {"entry without signature", R"({"version":"2.8.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       Outcome::error},
      {"relative url", R"({"version":"2.8.0","url":"/velk/app.AppImage","signature":"c2ln"})",
       Outcome::error},
      {"not an object", R"(["2.8.0"])", Outcome::error},
  };
  for (const auto& c : cases) {
    // Runs with the defaults, AppImage package and version 2.7.0, which the expected urls and the
    // words "same" and "older" in the case names rely on.
    auto got = evaluate(c.document);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    // Rows expecting none or error leave url and version out, so there is nothing to compare for
    // them.
    if (c.kind == Outcome::update) {
      EXPECT_EQ(got.url, c.url) << c.name;
      EXPECT_EQ(got.version, c.version) << c.name;
    }
  }
}

// A key with a package suffix serves only that kind. A deb build must get an error from a feed
// that offers just an AppImage, not a package it cannot install.
TEST(UpdaterFeed, BuildWithoutPackageKindTriesOnlyThePlainKey) {
  const char* only_appimage =
      R"({"version":"2.8.0","platforms":{"linux-x86_64-appimage":{"url":"https://h/a","signature":"c2ln"}}})";
  EXPECT_EQ(evaluate(only_appimage, up::PackageKind::none).kind, Outcome::error);
  EXPECT_EQ(evaluate(only_appimage, up::PackageKind::deb).kind, Outcome::error);
  const char* deb_and_plain = R"({"version":"2.8.0","platforms":{
      "linux-x86_64-deb":{"url":"https://h/deb","signature":"c2ln"},
      "linux-x86_64":{"url":"https://h/plain","signature":"c2ln"}}})";
  // An error would leave url empty, so comparing the url also proves that an update was offered.
  EXPECT_EQ(evaluate(deb_and_plain, up::PackageKind::deb).url, "https://h/deb");
  EXPECT_EQ(evaluate(deb_and_plain, up::PackageKind::none).url, "https://h/plain");
}

TEST(UpdaterFeed, RecognisesRfc3339DateTimes) {
  // Covers the less obvious forms: lower-case t and z, second 60 for a leap second, and 29
  // February in 2000, a leap year because 2000 divides by 400.
  const char* valid[] = {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-02-29T23:59:60Z",
                         "1999-12-31T23:59:59.123456-08:30", "2000-02-29T00:00:00+00:00"};
  for (const char* text : valid) EXPECT_TRUE(up::is_rfc3339_date_time(text)) << text;
  // Apart from the empty string, these are near misses of a valid text. 1900 divides by 100 but
  // not by 400, so it has no 29 February; a fraction needs a digit after its dot; an offset needs
  // its colon and an hour below 24; nothing may follow the zone.
  const char* invalid[] = {"",
                           "2024-05-01",
                           "2024-05-01 12:30:00Z",
                           "2024-05-01T12:30Z",
                           "2024-05-01T12:30:00",
                           "2024-05-01T24:00:00Z",
                           "2024-05-01T12:60:00Z",
                           "2024-04-31T00:00:00Z",
                           "2023-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z",
                           "2024-00-10T00:00:00Z",
                           "2024-05-01T12:30:00.Z",
                           "2024-05-01T12:30:00+0200",
                           "2024-05-01T12:30:00+24:00",
                           "2024-5-01T12:30:00Z",
                           "2024-05-01T12:30:00Zjunk"};
  for (const char* text : invalid) EXPECT_FALSE(up::is_rfc3339_date_time(text)) << text;
}

}  // namespace
