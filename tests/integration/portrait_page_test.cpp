// Portraits as the page loads them: <img> elements with "portrait:" sources in the real web view, the
// scheme answered by the real application, the portrait services on loopback. The page's security policy
// allows "portrait:" for images only, so images are how the page asks; the status and body are read from
// the web view. Header fields of custom-scheme answers are not kept by the web view; the handler's unit
// tests check them.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"
#include "tests/support/portrait_services.hpp"
#include "tests/support/web_responses.hpp"

using namespace testing_support;
using namespace velk_test::portraits;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

// One image load as the page saw it and as the web view received it.
struct Load {
  std::string href;
  bool loaded = false;  // the page's image decoded
  int width = 0;
  WebResponse response;
};

const char* kLoadScript = R"JS(
  window.loadPortrait = src => new Promise(done => {
    const image = new Image();
    image.onload = () => done({ href: image.src, loaded: true, width: image.naturalWidth });
    image.onerror = () => done({ href: image.src, loaded: false, width: 0 });
    image.src = src;
  });
)JS";

// Loads every source at once from the page and waits for all of them.
std::vector<Load> load_all(PageSession& page, WebResponses& log, const std::vector<std::string>& sources) {
  std::vector<Load> loads;
  auto seen = page.eval(std::string(kLoadScript) + "return await Promise.all(" + Value(sources).dump() +
                        ".map(loadPortrait));");
  if (!seen) {
    ADD_FAILURE() << "page: " << seen.error();
    return loads;
  }
  for (const auto& s : *seen) {
    Load load{s["href"].get<std::string>(), s["loaded"].get<bool>(), s["width"].get<int>(), {}};
    auto response = log.wait_for(load.href);
    if (!response) ADD_FAILURE() << "the web view saw no answer for " << load.href;
    load.response = response.value_or(WebResponse{});
    loads.push_back(std::move(load));
  }
  return loads;
}

Load load_one(PageSession& page, WebResponses& log, const std::string& source) {
  auto loads = load_all(page, log, {source});
  return loads.empty() ? Load{} : loads.front();
}

// Whether the web view took the answer for a PNG image. Only for names without an image extension, from
// which it would guess the type itself.
bool typed_png(const Load& load) {
  return load.response.mime_type == "image/png";
}

// Requests that reached any of the three portrait services.
int portrait_requests(velk_test::TestNetwork& net) {
  int n = 0;
  for (const auto& r : net.requests())
    n += r.host == kIthraDb || r.host == kRenderer || r.host == kRenderCache;
  return n;
}

class PortraitPage : public testing::Test {
 protected:
  void SetUp() override { net.reset(); }

  velk_test::TestNetwork& net = velk_test::TestNetwork::shared();
  TempHome home;
  fs::path cache = home.cache_dir() / "portraits-256";
};

}  // namespace

TEST_F(PortraitPage, AnswersTheIdOfThePathFromTheCacheAndRefusesAnythingElse) {
  write_file(cache / "123.png", kPng);
  write_file(cache / "0123.png", kPng + "zero");  // a different id, a different entry
  write_file(cache / "77.missing", "");
  struct Case {
    std::string source;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"portrait://localhost/123", 200, kPng},
      {"portrait://localhost/123.png", 200, kPng},
      {"portrait://localhost//123.png.png", 200, kPng},
      {"portrait://localhost/123?size=64", 200, kPng},
      {"portrait://elsewhere/123.png.png.png", 200, kPng},
      {"portrait://localhost/0123", 200, kPng + "zero"},
      {"portrait://localhost/77.png", 404, ""},
      {"portrait://localhost/123.PNG", 400, ""},
      {"portrait://localhost/123.png/", 400, ""},
      {"portrait://localhost/123/", 400, ""},
      {"portrait://localhost/%31%32%33", 400, ""},  // nothing is percent-decoded
      {"portrait://localhost/1234567890", 400, ""},
      {"portrait://localhost/12a", 400, ""},
      {"portrait://localhost/-1", 400, ""},
      {"portrait://localhost/\u0967\u0968\u0969", 400, ""},  // digits of another script
      {"portrait://localhost/.png", 400, ""},
      {"portrait://localhost/", 400, ""},
      {"portrait://localhost", 400, ""},
  };
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto log = WebResponses::watch(page);
    std::vector<std::string> sources;
    for (const auto& c : cases) sources.push_back(c.source);
    auto loads = load_all(page, *log, sources);
    ASSERT_EQ(loads.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      const auto& load = loads[i];
      SCOPED_TRACE(c.source);
      EXPECT_EQ(load.response.status, c.status);
      EXPECT_EQ(load.response.body, c.body);
      EXPECT_EQ(load.loaded, c.status == 200);
      if (c.status == 200) {
        EXPECT_EQ(load.width, 3);
      }
      if (!c.source.ends_with(".png") && !c.source.ends_with(".PNG")) {
        EXPECT_EQ(typed_png(load), c.status == 200);
      }
    }
    EXPECT_EQ(portrait_requests(net), 0) << "cached answers and refusals ask no service";
  });
}

TEST_F(PortraitPage, FetchesAPortraitOnceAndRemembersAMiss) {
  serve_render(net, "200", "{1|2}", kPng);
  serve_miss(net, "300");
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto log = WebResponses::watch(page);

    auto image = load_one(page, *log, "portrait://localhost/200");
    EXPECT_EQ(image.response.status, 200u);
    EXPECT_TRUE(image.loaded);
    EXPECT_EQ(image.width, 3);
    EXPECT_EQ(image.response.body, kPng);
    EXPECT_TRUE(typed_png(image));
    EXPECT_EQ(read_file(cache / "200.png"), kPng);

    auto miss = load_one(page, *log, "portrait://localhost/300");
    EXPECT_EQ(miss.response.status, 404u);
    EXPECT_FALSE(miss.loaded);
    EXPECT_EQ(miss.response.body, "");
    EXPECT_FALSE(typed_png(miss));
    EXPECT_TRUE(fs::exists(cache / "300.missing"));

    // Other spellings of the same ids, so the web view's own cache cannot answer for the program.
    int asked = portrait_requests(net);
    auto again = load_all(page, *log, {"portrait://localhost/200.png", "portrait://localhost/300.png"});
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].response.status, 200u);
    EXPECT_EQ(again[0].response.body, kPng);
    EXPECT_EQ(again[1].response.status, 404u);
    EXPECT_EQ(portrait_requests(net), asked) << "cached answers must not ask the services again";
    EXPECT_EQ(net.count(kIthraDb, look_path("200")), 1);
    EXPECT_EQ(net.count(kRenderCache, fallback_path("300")), 1);

    for (const auto& entry : fs::directory_iterator(cache))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  });
}

TEST_F(PortraitPage, AFailedFetchAnswers502WithNothingForThePageAndLeavesNoTrace) {
  net.route(kIthraDb, look_path("400"), {.status = 500});
  net.route(kRenderCache, fallback_path("400"),
            {.status = 503, .headers = {{"Content-Type", "text/plain"}}, .body = "upstream is down"});
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto log = WebResponses::watch(page);
    auto loads = load_all(page, *log, {"portrait://localhost/400", "portrait://localhost/400.png"});
    ASSERT_EQ(loads.size(), 2u);
    for (const auto& load : loads) {
      SCOPED_TRACE(load.href);
      EXPECT_EQ(load.response.status, 502u);
      EXPECT_FALSE(load.loaded);
      EXPECT_EQ(load.response.body, "") << "no failure text reaches the page";
    }
    EXPECT_FALSE(fs::exists(cache)) << "a failure creates nothing, not even the cache directory";
    EXPECT_EQ(net.count(kRenderCache, fallback_path("400")), 2) << "each request after a failure asks again";
  });
}

TEST_F(PortraitPage, ResolvesTheCacheDirectoryForEveryRequest) {
  velk_test::TempDir first, second;
  write_file(first.path() / "app.velkithra.overlay/portraits-256/5.png", kPng + "first");
  write_file(second.path() / "app.velkithra.overlay/portraits-256/5.png", kPng + "second");
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto log = WebResponses::watch(page);
    setenv("XDG_CACHE_HOME", first.path().c_str(), 1);
    EXPECT_EQ(load_one(page, *log, "portrait://localhost/5").response.body, kPng + "first");
    setenv("XDG_CACHE_HOME", second.path().c_str(), 1);
    EXPECT_EQ(load_one(page, *log, "portrait://localhost/5.png").response.body, kPng + "second");
    unsetenv("XDG_CACHE_HOME");

    // With no HOME, and no home in the password database for the real user, nothing can be resolved.
    if (geteuid() != 0) {
      GTEST_SKIP() << "an unresolvable cache directory needs a real user id without a password entry";
    }
    serve_render(net, "6", "{1|2}", kPng);
    std::string saved_home = getenv("HOME");
    unsetenv("HOME");
    ASSERT_EQ(setresuid(2'000'000'000, 0, 0), 0);
    auto unresolved = load_one(page, *log, "portrait://localhost/6");
    ASSERT_EQ(setresuid(0, 0, 0), 0);
    setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(unresolved.response.status, 500u);
    EXPECT_EQ(unresolved.response.body, "");
    EXPECT_FALSE(typed_png(unresolved));
    EXPECT_EQ(portrait_requests(net), 0) << "nothing is fetched without a cache directory";
  });
}

TEST_F(PortraitPage, TheMainLoopRunsWhileAFetchWaits) {
  write_file(cache / "123.png", kPng);
  // The look query of 900 is held until a second one arrives: only the page itself can release it.
  net.route(kIthraDb, look_path("900"), {.status = 404, .gate = 2});
  net.route(kRenderCache, fallback_path("900"), png(kPng));
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto log = WebResponses::watch(page);
    ASSERT_TRUE(
        page.eval(std::string(kLoadScript) + "window.held = loadPortrait('portrait://localhost/900');"));
    ASSERT_TRUE(eventually([&] { return net.count(kIthraDb, look_path("900")) == 1; }));

    EXPECT_EQ(page.eval("return 6 * 7;"), Value(42));
    EXPECT_EQ(page.invoke("plugin:window|is_always_on_top"), Value(true));
    auto cached = load_one(page, *log, "portrait://localhost/123");
    EXPECT_EQ(cached.response.status, 200u) << "a cached portrait does not wait behind a fetch";
    EXPECT_FALSE(log->wait_for("portrait://localhost/900", std::chrono::milliseconds(0)));

    auto released = load_one(page, *log, "portrait://localhost/900.png");
    EXPECT_EQ(released.response.status, 200u);
    auto held = page.eval("return await window.held;");
    ASSERT_TRUE(held) << held.error();
    EXPECT_EQ((*held)["loaded"], Value(true));
    EXPECT_EQ(log->wait_for("portrait://localhost/900").value_or(WebResponse{}).status, 200u);
  });
}

TEST_F(PortraitPage, StartUpRemovesTheLegacyCacheOnly) {
  const fs::path legacy = home.cache_dir() / "portraits";
  write_file(legacy / "1.png", kPng);
  write_file(legacy / "deep" / "2.png", kPng);
  write_file(cache / "3.png", kPng);
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    EXPECT_TRUE(eventually([&] { return !fs::exists(legacy); })) << "the legacy cache is still there";
    EXPECT_EQ(read_file(cache / "3.png"), kPng);
  });
}
