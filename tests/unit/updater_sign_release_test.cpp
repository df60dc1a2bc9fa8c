/*
 * Runs the release signing tool as a separate process and feeds its output to the updater's own
 * feed reader and package verifier. One test signs good releases and follows the feed from parsing
 * through choosing an update to checking the signature. The other gives the tool bad input and
 * checks that it fails without leaving a signature or a feed behind. Both work in a temporary
 * directory with fresh keys and made-up packages.
 */
#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "platform/updater/feed.hpp"
#include "platform/updater/minisign.hpp"
#include "tests/support/updater_test_support.hpp"

namespace fs = std::filesystem;
namespace up = platform::updater;
using namespace updater_test;

namespace {

// The release tool, run as the maker runs it, with a key made for the test: what it writes must be
// exactly what the updater accepts.
class UpdaterSignRelease : public ::testing::Test {
 protected:
  // Two key pairs are made: sign() passes test.pub as the public key, and the other pair exists to
  // provide a secret key that does not match it.
  void SetUp() override {
    ASSERT_EQ(run("minisign -G -W -p " + quote(dir_ / "test.pub") + " -s " + quote(dir_ / "test.key") +
                  " >/dev/null"),
              0);
    ASSERT_EQ(run("minisign -G -W -p " + quote(dir_ / "other.pub") + " -s " + quote(dir_ / "other.key") +
                  " >/dev/null"),
              0);
    std::string bytes(64 * 1024, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    write_file(dir_ / "VelkIthra-2.8.0.AppImage", bytes, 0755);
    // Three extra bytes in front make this file differ from the AppImage, so a signature for one
    // cannot pass for the other.
    write_file(dir_ / "VelkIthra-2.8.0.tar.gz", "\x1f\x8b\x08" + bytes);
  }

  // Returns what run() reports for the tool, 0 on success. The arguments go to the shell as they
  // are, so callers must quote paths and notes themselves. Error output is kept in a file for the
  // tests to read.
  int sign(const std::string& arguments) {
    return run(quote(fs::path(VELK_SOURCE_DIR) / "tools/sign-release") + " --pubkey " +
               quote(dir_ / "test.pub") + " --output " + quote(dir_ / "feed.json") + " " + arguments + " 2>" +
               quote(dir_ / "stderr"));
  }

  TempDir dir_;
};

TEST_F(UpdaterSignRelease, WritesAFeedTheUpdaterAccepts) {
  struct Case {
    const char* name;
    std::string file;
    std::string arguments;
    const char* version;
  };
  // The rows cover both signature modes, notes with quotes that must be escaped in the JSON, and a
  // version given as vv2.8.0 that must come out as 2.8.0.
  const Case cases[] = {
      {"AppImage, pre-hashed", "VelkIthra-2.8.0.AppImage", "--version 2.8.0 --notes 'Faster \"search\"'",
       "2.8.0"},
      {"tar package, legacy mode", "VelkIthra-2.8.0.tar.gz", "--legacy --version vv2.8.0", "2.8.0"},
      {"pre-release", "VelkIthra-2.8.0.AppImage", "--version 2.8.0-beta.1", "2.8.0-beta.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = "https://updates.example.test/velk/" + c.file;
    // Here the key comes from the environment; the refusal test passes it with --key, so both ways
    // are exercised.
    ScopedEnv key("VELK_UPDATE_KEY", (dir_ / "test.key").string());
    ASSERT_EQ(sign(c.arguments + " --url " + url + " " + quote(dir_ / c.file)), 0)
        << read_file(dir_ / "stderr");

    // The feed must pass the strict reader the updater reads feeds with.
    auto document = platform::json::parse(read_file(dir_ / "feed.json"));
    ASSERT_TRUE(document) << document.error();
    auto feed = up::read_feed_document(*document);
    ASSERT_TRUE(feed) << feed.error();
    // 2.7.0 plays the running version. It ranks below every version in the table, 2.8.0-beta.1
    // included, so an update must be offered each time.
    auto update = up::offered_update(*feed, *up::Version::parse("2.7.0"), up::PackageKind::appimage);
    ASSERT_TRUE(update && *update);
    EXPECT_EQ((*update)->version, c.version);
    EXPECT_EQ((*update)->url, url);
    EXPECT_TRUE(feed->pub_date);

    // The signature and version are taken from the feed and not from the table, so this checks the
    // feed as an updater would use it.
    auto verified = up::verify_package(read_file(dir_ / c.file), base64(read_file(dir_ / "test.pub")),
                                       (*update)->signature, (*update)->version);
    EXPECT_TRUE(verified) << verified.error();
    // The version in the signature is what binds the package to this feed entry.
    EXPECT_FALSE(up::verify_package(read_file(dir_ / c.file), base64(read_file(dir_ / "test.pub")),
                                    (*update)->signature, "2.9.0"));
  }
}

TEST_F(UpdaterSignRelease, RefusesWhatWouldMakeABadRelease) {
  // A key reached through a link into the repository is still a key in the repository.
  fs::create_symlink(fs::path(VELK_SOURCE_DIR) / "src/manifest/update-key.pub", dir_ / "linked.key");
  const std::string file = quote(dir_ / "VelkIthra-2.8.0.AppImage");
  const std::string url = " --url https://updates.example.test/velk/app.AppImage ";
  const std::string key = " --key " + quote(dir_ / "test.key");
  struct Case {
    const char* name;
    std::string arguments;
  };
  // Each row spoils one thing and keeps the rest valid, so a refusal can be put down to that one
  // thing.
  const Case cases[] = {
      {"no key", "--version 2.8.0" + url + file},
      {"key inside the repository", "--version 2.8.0 --key " + quote(dir_ / "linked.key") + url + file},
      {"key that does not match the public key",
       "--version 2.8.0 --key " + quote(dir_ / "other.key") + url + file},
      {"not a semantic version", "--version 2.8" + key + url + file},
      {"leading zero in a pre-release number", "--version 2.8.0-rc.01" + key + url + file},
      {"plain http URL",
       "--version 2.8.0 --url http://updates.example.test/velk/app.AppImage" + key + " " + file},
      {"missing release file", "--version 2.8.0" + key + url + quote(dir_ / "missing.AppImage")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key set in the environment of whoever runs the tests would otherwise give the "no key" row
    // a key.
    ScopedEnv no_key("VELK_UPDATE_KEY", std::nullopt);
    // Leftovers from an earlier row would make the checks below judge the wrong run. Removing a
    // file that does not exist is not an error.
    fs::remove(dir_ / "feed.json");
    fs::remove(dir_ / "VelkIthra-2.8.0.AppImage.minisig");
    EXPECT_NE(sign(c.arguments), 0);
    EXPECT_FALSE(fs::exists(dir_ / "VelkIthra-2.8.0.AppImage.minisig"));
    // An output file that was opened but left empty is tolerated; one with content is not.
    EXPECT_TRUE(!fs::exists(dir_ / "feed.json") || fs::is_empty(dir_ / "feed.json"));
    // A refusal must also say something on the error output, not just return a failing status.
    EXPECT_FALSE(read_file(dir_ / "stderr").empty());
  }
}

}  // namespace
