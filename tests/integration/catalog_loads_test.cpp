// Many catalogue loads started by the page at once: each gets the stored document, and neither a save nor
// the program's end waits for loads, which keep nothing to save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

// A document of about two megabytes, above the size at which a text crosses as a document, with its keys in
// the order the store writes them.
constexpr const char* kDocument = R"JS(
  const doc = { items: Array.from({ length: 40000 }, (_, i) => ({ id: i, name: 'item ' + i })), last: 'end' };
  const text = JSON.stringify(doc);)JS";

// `count` loads at once; how many of them answered exactly `expected` (a page expression).
std::string load_at_once(int count, const std::string& expected) {
  return "const expected = " + expected + ";\n" +
         "const all = await Promise.all(Array.from({ length: " + std::to_string(count) +
         " }, () => window.__VELK__.invoke('load_catalog', {})));\n"
         "return all.filter((c) => JSON.stringify(c) === expected).length;";
}

struct LoadCase {
  const char* name;
  // What is at catalog.json before the loads: nothing, a text, or (null) the document saved from the page.
  std::optional<std::string> file;
  bool saved;
  const char* expected;
};

void PrintTo(const LoadCase& c, std::ostream* out) {
  *out << c.name;
}

class ManyLoadsAtOnce : public ::testing::TestWithParam<LoadCase> {
 protected:
  TempHome home;
};

// A pipe in place of the catalogue, open at both ends in this test: a load opens it at once, reads the one
// byte there and then waits for more until the test lets go of its end.
class HeldRead {
 public:
  explicit HeldRead(const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && ::write(fd_, "{", 1) != 1) release();
  }
  ~HeldRead() { release(); }
  HeldRead(const HeldRead&) = delete;
  HeldRead& operator=(const HeldRead&) = delete;

  bool made() const { return fd_ >= 0; }
  // A load has taken the byte, and so waits in its read.
  bool taken() const {
    int waiting = -1;
    return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting == 0;
  }
  // The loads read the end of the file: "{" is no document.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

TEST_P(ManyLoadsAtOnce, EachAnswersWhatIsStored) {
  const LoadCase& c = GetParam();
  const fs::path catalog = home.cache_dir() / "catalog.json";
  if (c.file) write_file(catalog, *c.file);
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    if (c.saved) {
      auto saved =
          page.eval(std::string(kDocument) +
                        "await window.__VELK__.invoke('save_catalog', { catalog: doc }); return true;",
                    60s);
      ASSERT_EQ(saved, Value(true)) << (saved ? saved->dump() : saved.error());
    }
    for (int count : {1, 40}) {
      auto loaded = page.eval(std::string(kDocument) + load_at_once(count, c.expected), 120s);
      EXPECT_EQ(loaded, Value(count)) << count << " at once: " << (loaded ? loaded->dump() : loaded.error());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(CatalogLoads, ManyLoadsAtOnce,
                         ::testing::Values(LoadCase{"Document", std::nullopt, true, "text"},
                                           LoadCase{"NoFile", std::nullopt, false, "'null'"},
                                           LoadCase{"NotJson", std::string("{\"items\": [1, 2,"), false,
                                                    "'null'"},
                                           LoadCase{"Empty", std::string(), false, "'null'"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Loads held in their read of the catalogue when the end comes, from the window manager's close, from the
// session's end or from the page's own close. A save sent behind them is answered and written, and the
// program ends while they are still held, with nothing left holding its end. One application a process: each
// end is a test.
class EndWithLoadsHeld : public ::testing::TestWithParam<const char*> {
 protected:
  TempHome home;
};

TEST_P(EndWithLoadsHeld, TheProgramEndsWithoutThem) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  HeldRead held(catalog);
  ASSERT_TRUE(held.made());
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // More loads than the blocking pool has threads.
    ASSERT_EQ(page.eval("window.__loads = Array.from({ length: 60 }, () =>"
                        " window.__VELK__.invoke('load_catalog', {}).catch((e) => String(e))); return true;"),
              Value(true));
    ASSERT_TRUE(eventually([&] { return held.taken(); }, 30s)) << "no load began to read";
    auto saved = page.eval(std::string(kDocument) +
                               "await window.__VELK__.invoke('save_catalog', { catalog: doc }); return text;",
                           60s);
    ASSERT_TRUE(saved && saved->is_string())
        << "the save waited for the loads: " << (saved ? saved->dump() : saved.error());
    EXPECT_EQ(read_file(catalog), saved->get<std::string>());
    if (std::string(GetParam()) == "signal") {
      kill(getpid(), SIGTERM);
    } else if (std::string(GetParam()) == "page") {
      // The page's own close waits only for what it sent to be kept, not for loads it no longer needs. It is
      // sent once this script's answer has left the page, which the window's end would otherwise cut off.
      ASSERT_EQ(page.eval("setTimeout(() => window.__VELK__.invoke('close_window', {})); return true;"),
                Value(true));
    } else {
      auto window = page.app().get_window("main");
      ASSERT_TRUE(window);
      ASSERT_TRUE(window->close());
    }
    // The loads are held until the test lets go of them, after this: a program that waited for them would
    // end only when its wait for promised work gave up, with a hold still outstanding.
    ASSERT_TRUE(eventually([] { return !platform::main_thread::accepting(); }, 60s))
        << "the program did not end";
    EXPECT_TRUE(platform::runtime::wait_for_exit_holds(0ms)) << "a load held the program's end";
  });
  held.release();
}

INSTANTIATE_TEST_SUITE_P(CatalogLoads, EndWithLoadsHeld, ::testing::Values("close", "signal", "page"));
