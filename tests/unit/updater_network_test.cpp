/*
 * Runs the updater's check, download and install steps as real HTTPS exchanges and compares both
 * the results and the requests the server saw. A key pair, a random package and its signature are
 * made once for the suite and shared by the tests. A test sets the replies with route(), builds an
 * updater that trusts the suite's public key, and calls check() and then download_and_verify();
 * the last test also calls install(). Routes and logged requests live in the shared network
 * object, so it is reset before each test and again before each table case.
 */
#include <gtest/gtest.h>

#include "platform/updater/updater.hpp"
#include "tests/support/test_network.hpp"
#include "tests/support/updater_test_support.hpp"

namespace fs = std::filesystem;
namespace up = platform::updater;
using velk_test::Reply;

namespace {

// The one name the test network is told to serve. The feed, the mirror and the package all live on
// it and differ only by path, which is why requests are counted per path.
const std::string kHost = "updates.velkithra.app";
const std::string kFeed = "https://" + kHost + "/velk/latest.json";
const std::string kMirror = "https://" + kHost + "/velk/mirror.json";
const std::string kPackagePath = "/velk/VelkIthra-2.8.0.AppImage";

// The updater against an HTTPS server on 127.0.0.1 reached through the loopback proxy, with a signing key
// and a package signed by the minisign tool for the run.
class UpdaterNetwork : public ::testing::Test {
 protected:
  // The steps build on each other: the key pair comes first, then the package is written to disk,
  // then minisign signs that file with the secret key. The -W flag makes a key without a password,
  // so signing can run with no terminal.
  static void SetUpTestSuite() {
    net_ = new velk_test::TestNetwork({kHost});
    keys_ = new updater_test::TempDir;
    using updater_test::quote;
    ASSERT_EQ(updater_test::run("minisign -G -W -p " + quote(*keys_ / "test.pub") + " -s " +
                                quote(*keys_ / "test.key") + " >/dev/null"),
              0);
    // The size is 3145745 bytes, 3 MiB and 17 more, so the package is no whole number of KiB and a
    // lost or repeated tail would show up in the comparisons.
    package_ = new std::string(3 * 1024 * 1024 + 17, '\0');
    randombytes_buf(package_->data(), package_->size());
    updater_test::write_file(*keys_ / "package", *package_);
    // The -t text becomes the trusted comment, which minisign covers with the signature. It ties
    // the package to version 2.8.0, and the case that offers the same package as 2.8.1 depends on
    // it.
    ASSERT_EQ(updater_test::run("minisign -S -q -s " + quote(*keys_ / "test.key") + " -m " +
                                quote(*keys_ / "package") + " -t 'version:2.8.0' </dev/null >/dev/null"),
              0);
    // The whole .minisig file is encoded, comments included, because this string goes into the
    // feed's signature field as it stands.
    signature_ = updater_test::base64(updater_test::read_file(*keys_ / "package.minisig"));
  }
  static void TearDownTestSuite() {
    delete net_;  // puts the proxy variables back
    delete keys_;
    delete package_;
  }
  // Tests that expect exactly one request or one tunnel count on starting from an empty log.
  void SetUp() override { net_->reset(); }

  // Prepares an updater that runs as version 2.7.0, so a feed offering 2.8.0 is an update and one
  // offering 2.7.0 or 2.6.0 is not. The check is EXPECT because ASSERT needs a function that
  // returns void. The program path matters only to the test that installs.
  static up::Updater updater(std::vector<std::string> endpoints = {kFeed}, const fs::path& program = {}) {
    platform::json::Value settings = {
        {"endpoints", endpoints},
        {"pubkey", updater_test::base64(updater_test::read_file(*keys_ / "test.pub"))},
        {"windows", {{"installMode", "quiet"}}}};
    auto prepared = up::Updater::prepare(settings, "2.7.0", program, up::PackageKind::appimage);
    EXPECT_TRUE(prepared) << prepared.error();
    return *prepared;
  }

  // Builds a feed with a single entry for the x86_64 Linux AppImage. The extra text is spliced in
  // between the version and the platforms, so it must be whole members with a trailing comma, such
  // as "pub_date":"yesterday", or the result is no longer JSON.
  static std::string feed(const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(",)" + extra +
           R"("platforms":{"linux-x86_64-appimage":{"url":"https://)" + kHost + kPackagePath +
           R"(","signature":")" + signature_ + R"("}}})";
  }

  // Static because googletest makes a new fixture object for each test while the suite hooks have
  // none. The three pointers are owned by the suite: created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static velk_test::TestNetwork* net_;
  static updater_test::TempDir* keys_;
  static std::string* package_;
  static std::string signature_;
};
velk_test::TestNetwork* UpdaterNetwork::net_ = nullptr;
updater_test::TempDir* UpdaterNetwork::keys_ = nullptr;
std::string* UpdaterNetwork::package_ = nullptr;
std::string UpdaterNetwork::signature_;

TEST_F(UpdaterNetwork, CheckAsksTheFeedAsItself) {
  // The feed says v2.8.0 and the update below must say 2.8.0, so the leading v has to be dropped
  // on the way.
  net_->route(kHost, "/velk/latest.json", {.body = feed("v2.8.0")});
  auto found = updater().check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "2.8.0");
  EXPECT_EQ((*found)->url, "https://" + kHost + kPackagePath);
  EXPECT_EQ((*found)->signature, signature_);

  auto requests = net_->requests();
  // Exactly one request also shows that checking does not start fetching the package.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/velk/latest.json");
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
  EXPECT_EQ(requests[0].headers["user-agent"], up::kUserAgent);
}

TEST_F(UpdaterNetwork, CheckGoesThroughTheEndpointsAsTheirAnswersSay) {
  // The result of check() has two layers: an error, or a success that may hold no update. These
  // three values name the combinations.
  enum Outcome { update, none, error };
  struct Case {
    const char* name;
    Reply first, mirror;
    Outcome outcome;
    int mirror_requests;
  };
  const Reply good{.body = feed("2.8.0")};
  const Reply not_found{.status = 404};
  // In most rows the mirror would offer a good update, so the last column shows whether it was
  // asked at all. A failing status or a document that does not fit moves on to the mirror. A 204,
  // a version that is not newer, text the reader rejects and a feed without an entry for this
  // build all end the check at the first endpoint, with 0 mirror requests.
  const Case cases[] = {
      {"204 is no update at once", Reply{.status = 204}, good, none, 0},
      {"running version offered", Reply{.body = feed("2.7.0")}, good, none, 0},
      {"older version offered", Reply{.body = feed("2.6.0")}, good, none, 0},
      {"server error: next endpoint", Reply{.status = 500}, good, update, 1},
      {"not found: next endpoint", not_found, good, update, 1},
      {"document that does not fit: next endpoint",
       Reply{.body = feed("2.8.0", R"("pub_date":"yesterday",)")}, good, update, 1},
      {"document that does not fit everywhere", Reply{.body = feed("2.8.0", R"("pub_date":"yesterday",)")},
       Reply{.status = 503}, error, 1},
      {"body that is not JSON fails at once", Reply{.body = "<html>maintenance</html>"}, good, error, 0},
      // One grammar for everything from outside: the strict reader's.
      {"byte-order mark fails at once", Reply{.body = "\xEF\xBB\xBF" + feed("2.8.0")}, good, error, 0},
      {"text after the document fails at once", Reply{.body = feed("2.8.0") + std::string(1, '\0') + "{}"},
       good, error, 0},
      {"nesting beyond the reader's limit fails at once",
       Reply{.body = std::string(200, '[') + std::string(200, ']')}, good, error, 0},
      {"no document anywhere", not_found, Reply{.status = 403}, error, 1},
      {"no entry for this build",
       Reply{
           .body =
               R"({"version":"2.8.0","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"c2ln"}}})"},
       good, error, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_->reset();
    net_->route(kHost, "/velk/latest.json", c.first);
    net_->route(kHost, "/velk/mirror.json", c.mirror);
    // The order of the list is the order of asking: the feed first, the mirror second.
    auto found = updater({kFeed, kMirror}).check();
    switch (c.outcome) {
      case update:
        ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
        EXPECT_EQ((*found)->version, "2.8.0");
        break;
      case none:
        EXPECT_TRUE(found && !*found) << (found ? "an update" : found.error());
        break;
      case error:
        EXPECT_FALSE(found);
        break;
    }
    // Without this count, a check that asked the mirror needlessly and ignored its answer would
    // pass.
    EXPECT_EQ(net_->count(kHost, "/velk/mirror.json"), c.mirror_requests);
  }
}

TEST_F(UpdaterNetwork, FeedLargerThanTheBoundIsRefusedAsItArrives) {
  // Exactly the bound is still a feed; one byte more is not, however it is sent.
  std::string padded = feed("2.8.0");
  // Spaces after the document are JSON whitespace, so the padded feed still parses and only its
  // size is tested. The subtraction is unsigned and needs the plain feed to be shorter than the
  // bound.
  padded.append(up::kMaxFeedSize - padded.size(), ' ');
  struct Case {
    const char* name;
    Reply reply;
    bool accepted;
  };
  // Chunked replies and replies ended by closing the connection announce no length, so the bound
  // has to be applied to the bytes as they come in. The last two rows announce 2^40 bytes and a
  // number above 2^64 - 1, so there the header alone must decide.
  const Case cases[] = {
      {"at the bound", Reply{.body = padded}, true},
      {"at the bound, chunked", Reply{.body = padded, .length = Reply::Length::chunked}, true},
      {"one byte over, chunked", Reply{.body = padded + " ", .length = Reply::Length::chunked}, false},
      {"one byte over, until the connection closes",
       Reply{.body = padded + " ", .length = Reply::Length::close}, false},
      // A length announced far beyond what is sent: reading it whole would wait on the server for good, so
      // only a refusal at the head ends the check.
      {"announced length over the bound",
       Reply{.headers = {{"Content-Length", std::to_string(std::uint64_t{1} << 40)}}, .body = feed("2.8.0")},
       false},
      {"announced length too large to hold",
       Reply{.headers = {{"Content-Length", "99999999999999999999"}}, .body = feed("2.8.0")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_->reset();
    net_->route(kHost, "/velk/latest.json", c.reply);
    auto found = updater().check();
    if (c.accepted) {
      ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
    } else {
      ASSERT_FALSE(found);
      // The number is written out, so changing kMaxFeedSize means changing this text too, although
      // the padding above follows the constant by itself.
      EXPECT_NE(found.error().find("larger than 1048576 bytes"), std::string::npos) << found.error();
    }
  }
}

TEST_F(UpdaterNetwork, UnreachableFeedIsAnError) {
  // The proxy refuses every host it does not serve; nothing leaves the machine.
  auto found = updater({"https://unknown.velkithra.app/velk/latest.json"}).check();
  EXPECT_FALSE(found);
  auto tunnels = net_->tunnels();
  // The refused attempt is still logged, which shows that the updater went through the proxy and
  // tried the host once.
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].target, "unknown.velkithra.app:443");
  EXPECT_FALSE(tunnels[0].allowed);
}

TEST_F(UpdaterNetwork, DownloadReturnsTheVerifiedPackage) {
  // The package is sent once with its length announced and once in chunks; the only difference the
  // caller may see is whether a total is known.
  for (auto length : {Reply::Length::content_length, Reply::Length::chunked}) {
    net_->reset();
    net_->route(kHost, "/velk/latest.json", {.body = feed("2.8.0")});
    net_->route(kHost, kPackagePath, {.body = *package_, .length = length});
    auto u = updater();
    auto found = u.check();
    ASSERT_TRUE(found && *found);

    std::size_t received = 0;
    std::optional<std::uint64_t> announced;
    int finished = 0;
    auto package = u.download_and_verify(
        **found,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          // The first argument is the size of this chunk, not a running total, so the chunks must
          // add up to the package size. The total is overwritten on each call and the last value
          // is the one checked.
          received += chunk;
          announced = total;
        },
        [&] { ++finished; });
    ASSERT_TRUE(package) << package.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(updater_test::read_file(package->file) == *package_);
    // Only the owner may enter the directory that holds the download.
    EXPECT_EQ(updater_test::mode_of(package->dir.path()), 0700u);
    EXPECT_EQ(received, package_->size());
    EXPECT_EQ(finished, 1);
    if (length == Reply::Length::content_length) {
      EXPECT_EQ(announced, package_->size());
    } else {
      EXPECT_FALSE(announced);
    }
    // The log also holds the feed request, which asks for another type, so only requests for the
    // package are looked at.
    for (const auto& r : net_->requests()) {
      if (r.path == kPackagePath) {
        EXPECT_EQ(r.headers.at("accept"), "application/octet-stream");
        EXPECT_EQ(r.headers.at("user-agent"), up::kUserAgent);
      }
    }
  }
}

TEST_F(UpdaterNetwork, DownloadFailsOnABadAnswerOrABadPackage) {
  std::string tampered = *package_;
  // Flipping one bit of the last byte leaves the length unchanged, so only verification can tell
  // this package from the good one.
  tampered[tampered.size() - 1] ^= 0x40;
  struct Case {
    const char* name;
    Reply reply;
    std::string signed_version;
    std::string error;  // empty: any error
  };
  // Rows with a message fail on the HTTP status and must match it exactly. The 500 reply carries
  // the good package, so its body must not rescue it. In the last row the bytes and the signature
  // agree and only the version, 2.8.1 against the signed 2.8.0, is wrong.
  const Case cases[] = {
      {"not found", Reply{.status = 404}, "2.8.0", "Download request failed with status: 404 Not Found"},
      {"server error", Reply{.status = 500, .body = *package_}, "2.8.0",
       "Download request failed with status: 500 Internal Server Error"},
      {"redirect not followed", Reply{.status = 302, .location = "https://" + kHost + "/elsewhere"}, "2.8.0",
       "Download request failed with status: 302 Found"},
      {"tampered package", Reply{.body = tampered}, "2.8.0", ""},
      {"truncated package", Reply{.body = package_->substr(0, 1000)}, "2.8.0", ""},
      {"feed names another version than the signature", Reply{.body = *package_}, "2.8.1", ""},
  };
  // Nothing of a refused package stays behind.
  updater_test::TempDir scratch;
  updater_test::ScopedEnv tmp("TMPDIR", scratch.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_->reset();
    net_->route(kHost, kPackagePath, c.reply);
    // The update is written by hand instead of coming from check(), so no feed route is needed and
    // the version can disagree with the signature.
    up::Update update{c.signed_version, "https://" + kHost + kPackagePath, signature_, {}, {}};
    int finished = 0;
    auto package = updater().download_and_verify(update, {}, [&] { ++finished; });
    ASSERT_FALSE(package);
    if (!c.error.empty()) {
      EXPECT_EQ(package.error(), c.error);
      // The finish callback must stay silent when the status is refused; for the rows that fail
      // later the test leaves it open.
      EXPECT_EQ(finished, 0);
    }
    EXPECT_TRUE(fs::is_empty(scratch.path()));
  }
}

TEST_F(UpdaterNetwork, FoundDownloadedAndInstalledInPlaceOfTheProgram) {
  updater_test::TempDir dir;
  updater_test::ScopedEnv tmp("TMPDIR", dir.path().string());
  fs::create_directories(dir / "app");
  auto program = dir / "app/VelkIthra.AppImage";
  // The old program gets its own content and mode 0755, so the checks at the end can tell that the
  // bytes were replaced and that the result is still executable.
  updater_test::write_file(program, "2.7.0 program", 0755);
  net_->route(kHost, "/velk/latest.json", {.body = feed("2.8.0")});
  net_->route(kHost, kPackagePath, {.body = *package_});

  // One updater goes through all three steps, and the program path given here is the file that
  // install() replaces.
  auto u = updater({kFeed}, program);
  auto found = u.check();
  ASSERT_TRUE(found && *found);
  auto package = u.download_and_verify(**found);
  ASSERT_TRUE(package) << package.error();
  auto installed = u.install(package->file);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(updater_test::read_file(program) == *package_);
  EXPECT_EQ(updater_test::mode_of(program), 0755u);
}

}  // namespace
