/*
 * Drives handle_portrait from request path to answer against a test network and a temporary cache
 * directory, checking the response, the files left behind and how often the network was asked. The
 * fixture turns the callback into a blocking call, so a test first sets up routes or cache files,
 * then asks, then inspects. In the cache, an id's .png entry holds the image and its .missing
 * entry remembers that there is none; a failed fetch leaves neither. The network object is shared
 * between tests and has to be reset before each one.
 */
#include "features/portraits/portrait_task.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "tests/support/portrait_services.hpp"

namespace fs = std::filesystem;
namespace p = velk_ithra_lib::portraits;
using namespace velk_test::portraits;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

const Headers kImageHeaders = {{"Content-Type", "image/png"},
                               {"Cache-Control", "public, max-age=31536000, immutable"}};
// A 404 may be kept as long as an image, 31536000 seconds or 365 days, but names no content type.
const Headers kMissHeaders = {{"Cache-Control", "public, max-age=31536000, immutable"}};

using velk_test::read_file;
using velk_test::write_file;

// With the error_code overload an absent directory gives an empty set instead of an exception, and
// a set makes the comparison independent of directory order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename().string());
  return names;
}

class PortraitTask : public ::testing::Test {
 protected:
  // Tests compare exact request counts, so routes and counts of an earlier test must not carry
  // over.
  void SetUp() override { net.reset(); }

  // The application cache directory; it does not exist until the task creates it.
  fs::path app_cache() const { return home.path() / "cache" / "app.velkithra.overlay"; }
  fs::path portraits() const { return app_cache() / "portraits-256"; }

  // The directory is captured by value, so the resolver does not depend on the fixture when the
  // task calls it.
  p::CacheDirResolver resolver() const {
    return [dir = app_cache()] { return std::expected<fs::path, std::string>(dir); };
  }

  // Sends one request and blocks until it is answered. An empty resolve stands for the fixture's
  // own resolver. After 60 seconds it records a failure and returns a default response, so the
  // test goes on.
  platform::scheme::Response ask(const std::string& path, p::CacheDirResolver resolve = {}) {
    // The callback shares ownership of the promise: an answer that comes after the timeout still
    // finds it alive.
    auto answer = std::make_shared<std::promise<platform::scheme::Response>>();
    auto future = answer->get_future();
    p::handle_portrait(
        path, [answer](platform::scheme::Response r) { answer->set_value(std::move(r)); },
        resolve ? resolve : resolver());
    if (future.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer for " << path;
      return {};
    }
    return future.get();
  }

  velk_test::TestNetwork& net = velk_test::TestNetwork::shared();
  velk_test::TempDir home;
};

// The response expression is evaluated once, so passing ask(...) sends a single request although
// three fields are compared. As a macro it reports failures at the line of the test that uses it.
#define EXPECT_ANSWER(response, status_, body_, headers_) \
  do {                                                    \
    auto r_ = (response);                                 \
    EXPECT_EQ(r_.status, status_);                        \
    EXPECT_EQ(r_.body, body_);                            \
    EXPECT_EQ(r_.headers, headers_);                      \
  } while (0)

TEST_F(PortraitTask, AnswersFromTheCacheWithoutAskingTheNetwork) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> entries;  // nothing: a directory
    std::vector<std::string> paths;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"a portrait", {{"123.png", "PNG"}}, {"/123", "/123.png", "//123.png.png", "/123?size=64"}, 200, "PNG"},
      {"an empty portrait", {{"123.png", ""}}, {"/123"}, 200, ""},
      {"a portrait and a miss marker", {{"123.png", "PNG"}, {"123.missing", ""}}, {"/123"}, 200, "PNG"},
      {"a miss marker", {{"123.missing", ""}}, {"/123", "/123", "/123.png"}, 404, ""},
      {"a directory as miss marker", {{"123.missing", std::nullopt}}, {"/123"}, 404, ""},
      {"a directory as portrait, and a marker",
       {{"123.png", std::nullopt}, {"123.missing", ""}},
       {"/123"},
       404,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the previous case would otherwise answer for this one, since the cases share one
    // temporary home.
    fs::remove_all(app_cache());
    for (const auto& [name, content] : c.entries) {
      // The cast gives both arms of the conditional the type void, because create_directories
      // returns a bool.
      content ? write_file(portraits() / name, *content) : (void)fs::create_directories(portraits() / name);
    }
    for (const auto& path : c.paths)
      EXPECT_ANSWER(ask(path), c.status, c.body, c.status == 200 ? kImageHeaders : kMissHeaders);
  }
  // The network is reset only in SetUp, so this one check covers the requests of all the cases
  // above.
  EXPECT_TRUE(net.tunnels().empty());
}

TEST_F(PortraitTask, StoresAFetchedPortraitAndServesItFromThenOn) {
  // The explicit length of 7 keeps the NUL and the two bytes behind it; from the bare literal the
  // string would stop after four bytes.
  serve_render(net, "77", "{7}", std::string("\x89PNG\0\r\n", 7));

  EXPECT_ANSWER(ask("/77"), 200, std::string("\x89PNG\0\r\n", 7), kImageHeaders);
  EXPECT_EQ(names_in(portraits()), std::set<std::string>{"77.png"});
  EXPECT_EQ(read_file(portraits() / "77.png"), std::string("\x89PNG\0\r\n", 7));

  EXPECT_ANSWER(ask("/77.png"), 200, std::string("\x89PNG\0\r\n", 7), kImageHeaders);
  // The second request used another spelling of the same id, so a count of 1 shows it was answered
  // from the stored file.
  EXPECT_EQ(net.count(kIthraDb, look_path("77")), 1);
}

TEST_F(PortraitTask, KeepsLeadingZerosAsAnotherId) {
  serve_render(net, "123", "{1}", "ONE");
  serve_render(net, "0123", "{2}", "TWO");
  EXPECT_ANSWER(ask("/0123"), 200, "TWO", kImageHeaders);
  EXPECT_ANSWER(ask("/123"), 200, "ONE", kImageHeaders);
  // The extra parentheses keep the comma between the two names from splitting the macro's
  // arguments.
  EXPECT_EQ(names_in(portraits()), (std::set<std::string>{"0123.png", "123.png"}));
}

TEST_F(PortraitTask, RemembersAMissWithAnEmptyMarker) {
  serve_miss(net, "88");
  EXPECT_ANSWER(ask("/88"), 404, "", kMissHeaders);
  EXPECT_EQ(names_in(portraits()), std::set<std::string>{"88.missing"});
  EXPECT_EQ(fs::file_size(portraits() / "88.missing"), 0u);

  EXPECT_ANSWER(ask("/88"), 404, "", kMissHeaders);
  // Two requests but one look-up and one fallback fetch: the marker alone answered the second.
  EXPECT_EQ(net.count(kIthraDb, look_path("88")), 1);
  EXPECT_EQ(net.count(kRenderCache, fallback_path("88")), 1);
}

TEST_F(PortraitTask, AnswersAFailedFetchWith502AndLeavesNoTrace) {
  // A 404 from the first host is not enough for a miss. The fallback then fails with 500, so the
  // outcome is unknown and the answer is 502, without cache headers.
  net.route(kIthraDb, look_path("9"), {.status = 404});
  net.route(kRenderCache, fallback_path("9"), {.status = 500});

  EXPECT_ANSWER(ask("/9"), 502, "", Headers{});
  EXPECT_FALSE(fs::exists(app_cache())) << "not even the cache directory is created";

  EXPECT_ANSWER(ask("/9"), 502, "", Headers{});
  EXPECT_EQ(net.count(kRenderCache, fallback_path("9")), 2) << "a failure is not remembered";
}

TEST_F(PortraitTask, AnswersAnUnresolvableCacheDirectoryWith500WithoutAsking) {
  // The portrait could be fetched, so the 500 and the untouched network show that the directory is
  // resolved before anything is requested.
  serve_render(net, "5", "{5}", "R");
  EXPECT_ANSWER(ask("/5", [] { return std::expected<fs::path, std::string>(std::unexpected("no home")); }),
                500, "", Headers{});
  EXPECT_TRUE(net.tunnels().empty());
}

TEST_F(PortraitTask, AnswersABadPathAtOnceAndStartsNothing) {
  for (const char* path : {"/12a", "/123.PNG", "/1234567890", "/"}) {
    std::optional<platform::scheme::Response> answer;
    bool resolved = false;
    p::handle_portrait(
        path, [&](platform::scheme::Response r) { answer = std::move(r); },
        [&] {
          resolved = true;
          return std::expected<fs::path, std::string>(fs::path("/nonexistent"));
        });
    // The answer is read right after the call with no waiting, so a handler that passed a bad path
    // on to a task would fail here. ASSERT also guards the dereference below.
    ASSERT_TRUE(answer) << path << " was not answered before the handler returned";
    EXPECT_ANSWER(*answer, 400, "", Headers{});
    EXPECT_FALSE(resolved);
  }
}

TEST_F(PortraitTask, StillAnswersWhenTheCacheDirectoryIsAPlainFileAndFetchesAgainNextTime) {
  // A plain file where the portrait directory belongs means neither an image nor a marker can be
  // stored, yet the answers stay the same.
  write_file(portraits(), "not a directory");
  serve_render(net, "61", "{61}", "R61");
  serve_miss(net, "62");

  for (int round = 0; round < 2; ++round) {
    EXPECT_ANSWER(ask("/61"), 200, "R61", kImageHeaders);
    EXPECT_ANSWER(ask("/62"), 404, "", kMissHeaders);
  }
  // One look-up for each of the two rounds, as nothing could be remembered.
  EXPECT_EQ(net.count(kIthraDb, look_path("61")), 2);
  EXPECT_EQ(net.count(kIthraDb, look_path("62")), 2);
  EXPECT_TRUE(fs::is_regular_file(portraits()));
  EXPECT_EQ(names_in(app_cache()), std::set<std::string>{"portraits-256"});
}

TEST_F(PortraitTask, RemovesTheTemporaryFileWhenThePortraitNameIsTaken) {
  // A directory under the portrait's name does not count as a cached image, and a file cannot be
  // renamed over it. The fetch therefore runs, the store fails at its last step, and the client
  // still gets the image.
  fs::create_directories(portraits() / "63.png" / "occupied");
  serve_render(net, "63", "{63}", "R63");
  EXPECT_ANSWER(ask("/63"), 200, "R63", kImageHeaders);
  EXPECT_EQ(names_in(portraits()), std::set<std::string>{"63.png"});
  EXPECT_TRUE(fs::is_directory(portraits() / "63.png"));
}

TEST_F(PortraitTask, TwoRequestsForOneIdBothAnswerAndLeaveOneCompleteFile) {
  std::string bytes(300'000, '\0');
  // 7 and 256 have no common factor, so each run of 256 bytes holds every byte value once, NUL
  // included; byte 37 is 259 % 256 = 3. Misplaced or mixed pieces would show in the comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  net.route(kIthraDb, look_path("55"), look_json("{55}"));
  // Neither render is answered before both requests are in: both tasks are past the cache look-up.
  net.route(kRenderer, render_path("{55}"),
            {.headers = {{"Content-Type", "image/png"}}, .body = bytes, .gate = 2});

  auto first = std::async(std::launch::async, [&] { return ask("/55"); });
  auto second = std::async(std::launch::async, [&] { return ask("/55.png"); });
  EXPECT_ANSWER(first.get(), 200, bytes, kImageHeaders);
  EXPECT_ANSWER(second.get(), 200, bytes, kImageHeaders);

  // Requests for one id are not merged: each task does its own look-up and its own store, and the
  // later rename replaces the earlier file with equal bytes.
  EXPECT_EQ(net.count(kIthraDb, look_path("55")), 2);
  EXPECT_EQ(names_in(portraits()), std::set<std::string>{"55.png"});
  EXPECT_TRUE(read_file(portraits() / "55.png") == bytes);
}

TEST_F(PortraitTask, NamesTemporaryFilesByProcessAndAStoreCountSharedByAllIds) {
  // A watch needs an existing directory, and it must be in place before the first request, because
  // the temporary names are gone once the answers are in.
  fs::create_directories(portraits());
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // more events.
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, portraits().c_str(), IN_CREATE), 0);
  serve_render(net, "31", "{31}", "R31");
  serve_miss(net, "33");
  serve_render(net, "32", "{32}", "R32");

  // The counter belongs to the process and earlier tests may have moved it, so names are checked
  // relative to n: id 31 takes n, the miss takes no number, id 32 takes n + 1.
  const std::uint64_t n = p::stores_started();
  EXPECT_EQ(ask("/31").status, 200);
  EXPECT_EQ(ask("/33").status, 404);  // a marker is no store
  EXPECT_EQ(ask("/32").status, 200);

  std::vector<std::string> temporary;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t len; (len = read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + len;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      std::string name = event->len ? event->name : "";
      if (name.ends_with(".tmp")) temporary.push_back(name);
      // Events vary in length: a fixed header, then len bytes of name including its padding.
      // Stepping by the header size alone would land inside a name.
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(temporary, (std::vector<std::string>{"31." + pid + "-" + std::to_string(n) + ".tmp",
                                                 "32." + pid + "-" + std::to_string(n + 1) + ".tmp"}));
  EXPECT_EQ(names_in(portraits()), (std::set<std::string>{"31.png", "32.png", "33.missing"}));
}

TEST(PortraitLegacyCache, RemovesOnlyTheOldDirectory) {
  velk_test::TempDir cache;
  write_file(cache.path() / "portraits" / "1.png", "old");
  write_file(cache.path() / "portraits" / "deep" / "2.png", "old");
  // This name begins with the old directory's name, so removal by prefix instead of exact name
  // would be caught.
  write_file(cache.path() / "portraits-256" / "1.png", "new");
  write_file(cache.path() / "catalog.json", "{}");

  p::remove_legacy_portraits(cache.path());
  EXPECT_EQ(names_in(cache.path()), (std::set<std::string>{"catalog.json", "portraits-256"}));
  EXPECT_EQ(read_file(cache.path() / "portraits-256" / "1.png"), "new");

  p::remove_legacy_portraits(cache.path());  // absent: nothing to do, nothing reported
  p::remove_legacy_portraits(cache.path() / "missing" / "dir");
}

}  // namespace
