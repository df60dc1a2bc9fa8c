// A network that answers late holds only the portrait fetches waiting on it: cached portraits and the
// catalogue commands answer at once beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"
#include "tests/support/portrait_services.hpp"

using namespace testing_support;
using namespace velk_test::portraits;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

// Failure resolves the promise too, with `loaded` false and width 0, so Promise.all over these
// loads waits for every image instead of rejecting at the first error.
const char* kLoadScript = R"JS(
  window.loadPortrait = src => new Promise(done => {
    const image = new Image();
    image.onload = () => done({ loaded: true, width: image.naturalWidth });
    image.onerror = () => done({ loaded: false, width: 0 });
    image.src = src;
  });
)JS";

}  // namespace

TEST(SlowNetwork, CachedPortraitsAndCatalogueCommandsDoNotWaitBehindHangingFetches) {
  auto& net = velk_test::TestNetwork::shared();
  net.reset();
  TempHome home;
  fs::create_directories(home.cache_dir() / "portraits-256");
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the page asks for portrait 5.
  std::ofstream(home.cache_dir() / "portraits-256" / "5.png", std::ios::binary) << kPng;

  // More fetches than the program has threads for tasks; each source answers long after this test ends.
  std::vector<std::string> slow;
  for (int id = 1001; id <= 1024; ++id) {
    slow.push_back(std::to_string(id));
    net.route(kIthraDb, look_path(slow.back()), {.delay_head = 120});
    net.route(kRenderCache, fallback_path(slow.back()), {.delay_head = 120});
  }
  // `+=` binds last, so each request whose host and path both match adds 1; requests to the
  // fallback host are not counted.
  auto hanging = [&] {
    int n = 0;
    for (const auto& r : net.requests())
      for (const auto& id : slow) n += r.host == kIthraDb && r.path == look_path(id);
    return n;
  };

  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    Value sources = Value::array();
    for (const auto& id : slow) sources.push_back("portrait://localhost/" + id);
    // The promise is stored, not awaited, so this eval returns at once with the loads pending;
    // `loadPortrait` stays on `window` for the later script.
    ASSERT_EQ(page.eval(std::string(kLoadScript) + "window.__slow = Promise.all(" + sources.dump() +
                        ".map(loadPortrait)).then(() => { window.__slowDone = true; }); return true;"),
              Value(true));
    // Without this wait the next script could finish before any fetch hangs, and the test would
    // pass without proving anything.
    ASSERT_TRUE(eventually([&] { return hanging() >= 4; })) << "the slow fetches did not start";

    // The awaits run in sequence, so one stuck answer holds up the whole script; `slowDone` is
    // read last and therefore covers all four answers.
    auto seen = page.eval(R"JS(
      const cached = await loadPortrait('portrait://localhost/5');
      const catalog = await window.__VELK__.invoke('load_catalog', {});
      const saved = await window.__VELK__.invoke('save_catalog', { catalog: { n: 1 } });
      const again = await window.__VELK__.invoke('load_catalog', {});
      return { cached, catalog, saved, again, slowDone: !!window.__slowDone };)JS");
    ASSERT_TRUE(seen) << seen.error() << " (answers waited behind the slow fetches)";
    EXPECT_EQ((*seen)["cached"], Value({{"loaded", true}, {"width", 3}}));
    EXPECT_EQ((*seen)["catalog"], Value(nullptr));
    EXPECT_EQ((*seen)["saved"], Value(nullptr));
    // The first load gave null, so getting `{n: 1}` here shows the save took effect and was not
    // merely answered.
    EXPECT_EQ((*seen)["again"], Value({{"n", 1}}));
    EXPECT_EQ((*seen)["slowDone"], Value(false)) << "the fetches were not hanging meanwhile";
  });
}
