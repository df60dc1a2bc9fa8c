/*
 * Pins down how versions are parsed, ordered and printed, and how a leading v is removed. The
 * ordering decides whether an offered version counts as newer, and the grammar decides which
 * version texts are accepted at all. Stripping is a separate step before parsing, since the parser
 * itself refuses a v.
 */
#include <gtest/gtest.h>

#include "platform/updater/semver.hpp"

using platform::updater::strip_leading_v;
using platform::updater::Version;

namespace {

// Parses a version that the test expects to be valid. A failure is reported but does not stop the
// test, which goes on with a default Version.
Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed) << text << ": " << parsed.error();
  return parsed.value_or(Version{});
}

TEST(UpdaterSemver, PrecedenceFollowsSemanticVersioning) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  const Case cases[] = {
      {"2.7.0", "2.8.0-beta.1"},  // a pre-release of a later version is newer
      {"2.7.0-rc.1", "2.7.0"},    // a release ranks above its own pre-releases
      {"2.9.0", "2.10.0"},        // numbers, not text
      {"2.7.9", "2.8.0"},
      {"1.99.99", "2.0.0"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},             // numeric identifiers compare by value
      {"1.0.0-3", "1.0.0-99999999999999999999999"},  // beyond 64 bits, still by value
      {"1.0.0-1", "1.0.0-alpha"},                    // numeric below alphanumeric
      {"1.0.0-Beta", "1.0.0-alpha"},                 // alphanumeric by byte order
      {"1.0.0-alpha", "1.0.0-alpha.1"},              // a shorter list below a longer one it starts
      // Build metadata is only the last tie-break.
      {"2.7.0", "2.7.0+1"},
      {"2.7.0+2", "2.7.0+10"},
      {"2.7.0+exp.sha", "2.7.0+exp.sha.1"},
      {"2.7.0+zzz", "2.7.1-alpha"},
      {"2.7.0-rc.1+zzz", "2.7.0-rc.2"},
  };
  for (const auto& c : cases) {
    // Both directions are checked, so a comparison that calls each side less than the other is
    // caught.
    EXPECT_LT(v(c.lower), v(c.higher)) << c.lower << " < " << c.higher;
    EXPECT_GT(v(c.higher), v(c.lower)) << c.higher << " > " << c.lower;
  }

  const char* chain[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                         "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Starts at 1 so that each entry is compared with the one before it; eight entries give seven
  // comparisons.
  for (std::size_t i = 1; i < std::size(chain); ++i) EXPECT_LT(v(chain[i - 1]), v(chain[i])) << chain[i];

  // Equality covers the build metadata and pre-release parts too, not just the three numbers.
  EXPECT_EQ(v("2.7.0+build.5"), v("2.7.0+build.5"));
  EXPECT_EQ(v("2.7.0-rc.1"), v("2.7.0-rc.1"));
}

TEST(UpdaterSemver, ParsesOnlyTheExactGrammarAndPrintsItBack) {
  // The last entry is 2^64 - 1, the largest number that fits in 64 bits. Leading zeros are fine in
  // build metadata, as in build.007.
  const char* valid[] = {"0.0.0",
                         "2.7.0",
                         "10.20.30",
                         "1.0.0-alpha-a.b-c",
                         "1.0.0-rc.1+build.007",
                         "1.0.0+0.build.1-rc.10000aaa-kk-0.1",
                         "18446744073709551615.0.0"};
  for (const char* text : valid) EXPECT_EQ(v(text).to_string(), text);

  // Leading zeros are refused in the three numbers and in numeric pre-release parts, and empty
  // parts are refused everywhere. The last entry is 2^64, one more than the largest valid number,
  // and must fail instead of wrapping to 0.
  const char* invalid[] = {"",
                           "2.7",
                           "2.7.0.1",
                           "02.7.0",
                           "2.07.0",
                           "2.7.0-01",
                           "2.7.0-",
                           "2.7.0+",
                           "2.7.0-a..b",
                           "2.7.0+a..b",
                           "v2.7.0",
                           " 2.7.0",
                           "2.7.0 ",
                           "2.7.0-rc_1",
                           "2.7.0+build!",
                           "2.7.x",
                           "-2.7.0",
                           "2.7.0-+b",
                           "18446744073709551616.0.0"};
  for (const char* text : invalid) EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
}

TEST(UpdaterSemver, DropsEveryLeadingLowerCaseV) {
  // All three letters go, not just the first, while a capital V stays and would then fail to
  // parse.
  EXPECT_EQ(strip_leading_v("vvv2.8.0"), "2.8.0");
  EXPECT_EQ(strip_leading_v("2.8.0"), "2.8.0");
  EXPECT_EQ(strip_leading_v("V2.8.0"), "V2.8.0");
  EXPECT_EQ(v(strip_leading_v("v2.8.0-beta.1")).to_string(), "2.8.0-beta.1");
}

}  // namespace
