// Every way the program ends: what the user was promised is on disk afterwards, and a session bus that does
// not answer does not hold start-up.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/held_write.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

bool above(const std::string& window) {
  return xprop(window, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
}

// Moves the window and waits until the program has handled the move. X events reach the program in order, and
// it puts "above" back whenever its window is mapped: once "above" is back after a minimise and a restore,
// the move before them has been handled too.
void move_and_wait_until_seen(const std::string& window, int x, int y) {
  run({"xdotool", "windowmove", "--sync", window, std::to_string(x), std::to_string(y)});
  run({"wmctrl", "-i", "-r", window, "-b", "remove,above"});
  ASSERT_TRUE(eventually([&] { return !above(window); }));
  run({"xdotool", "windowminimize", "--sync", window});
  run({"wmctrl", "-i", "-a", window});
  ASSERT_TRUE(eventually([&] { return wm_state(window) == "Normal" && above(window); }))
      << "the program did not map its window again";
}

// A catalogue of megabytes sent to be saved; its answer is not awaited.
constexpr const char* kSendLargeSave = R"JS(
  const items = Array.from({ length: 40000 }, (_, i) => ({ id: i, name: 'item ' + i }));
  window.__VELK__.invoke('save_catalog', { catalog: { items, last: 'new' } });
  return true;)JS";

// Ends the program as the session's end does ("signal") or as the window manager's close does ("close").
void end_program(PageSession& page, std::string_view how) {
  if (how == "signal") {
    kill(getpid(), SIGTERM);
    return;
  }
  auto window = page.app().get_window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->close());
}

// A session bus of the test's own, stopped (SIGSTOP) while the test runs: it accepts connections and never
// answers, as a hung daemon does.
class StoppedBus {
 public:
  StoppedBus() {
    auto file = dir_.path() / "bus";
    run({"sh", "-c", "dbus-daemon --session --fork --print-address=1 --print-pid=1 >\"$0\" 2>/dev/null",
         file.string()});
    std::ifstream lines(file);
    std::string pid;
    std::getline(lines, address_);
    std::getline(lines, pid);
    pid_ = pid.empty() ? -1 : std::stoi(pid);
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  ~StoppedBus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
  }
  bool ok() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  TempHome dir_;
  std::string address_;
  pid_t pid_ = -1;
};

class ExitPaths : public ::testing::Test {
 protected:
  TempHome home;
};

}  // namespace

TEST_F(ExitPaths, EndOfSessionSignalsCloseTheWindowAsTheUserWouldAndKeepItsPlace) {
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    fs::remove(home.config_dir() / "window.json");
    Program overlay;
    auto w = wait_for_window();
    ASSERT_TRUE(w) << overlay.stderr_text();
    move_and_wait_until_seen(*w, 400, 300);
    kill(overlay.pid(), signal_number);
    EXPECT_EQ(overlay.wait(), 0) << overlay.stderr_text();
    const std::string saved = read_file(home.config_dir() / "window.json");
    EXPECT_NE(saved.find("\"x\": 400"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"y\": 300"), std::string::npos) << saved;
  }
}

TEST_F(ExitPaths, ALostDisplayConnectionStillWritesTheLastRecordedPlace) {
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  move_and_wait_until_seen(*w, 420, 310);
  // What a logout does to the clients still connected.
  run({"xdotool", "windowkill", *w});
  EXPECT_EQ(overlay.wait(), 1) << overlay.stderr_text();
  const std::string saved = read_file(home.config_dir() / "window.json");
  EXPECT_NE(saved.find("\"x\": 420"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"y\": 310"), std::string::npos) << saved;
}

TEST_F(ExitPaths, ACloseRightAfterALargeCatalogueSaveLeavesTheNewDocumentOnDisk) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  fs::create_directories(catalog.parent_path());
  std::ofstream(catalog, std::ios::binary) << R"({"old":true})";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // Megabytes of document, then the close at once: the save is still queued or being written when the
    // window goes, and the page is never told how it ended.
    auto sent = page.eval(R"JS(
      const items = Array.from({ length: 60000 }, (_, i) => ({ id: i, name: 'item ' + i, tags: ['a', 'b', 'c'] }));
      window.__VELK__.invoke('save_catalog', { catalog: { items, last: 'new' } });
      setTimeout(() => window.__VELK__.invoke('close_window', {}));  // once this script's answer has left
      return true;)JS");
    ASSERT_EQ(sent, Value(true)) << (sent ? sent->dump() : sent.error());
    EXPECT_TRUE(eventually([&] { return !page.app().get_window("main"); })) << "the window stayed";
  });
  const std::string saved = read_file(catalog);
  EXPECT_TRUE(saved.ends_with(R"("last":"new"})")) << saved.substr(0, 200);
  EXPECT_NE(saved.find(R"({"id":59999,"name":"item 59999")"), std::string::npos);
}

// A catalogue save held half-way through its write when the end comes, from the session's end or from the
// window manager's close: the program waits for it (a second signal meanwhile changes nothing and says
// nothing), and what it wrote is the whole document. One application a process: each end is a test.
class EndWithASaveUnderWay : public ::testing::TestWithParam<const char*> {
 protected:
  TempHome home;
};

TEST_P(EndWithASaveUnderWay, TheProgramWaitsForItAndASecondSignalSaysNothing) {
  static int complaints = 0;
  g_log_set_handler(
      "Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
      [](const gchar*, GLogLevelFlags, const gchar* text, gpointer) {
        ++complaints;
        std::fprintf(stderr, "%s\n", text);
      },
      nullptr);
  HeldWrite held(home.cache_dir() / "catalog.json.tmp");
  ASSERT_TRUE(held.made());
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    ASSERT_EQ(page.eval(kSendLargeSave), Value(true));
    ASSERT_TRUE(held.begun()) << "the save did not start writing";
    end_program(page, GetParam());
    ASSERT_TRUE(eventually([&] { return !page.app().get_window("main"); })) << "the window stayed";
    kill(getpid(), SIGTERM);
    // The end has begun; it must not get past the held save.
    EXPECT_FALSE(eventually([] { return !platform::main_thread::accepting(); }, 1500ms))
        << "the program ended with its save half-written";
    const std::string written = held.drain();
    EXPECT_TRUE(written.starts_with(R"({"items":[{"id":0,"name":"item 0"})")) << written.substr(0, 100);
    EXPECT_TRUE(written.ends_with(R"({"id":39999,"name":"item 39999"}],"last":"new"})")) << written.size();
    EXPECT_TRUE(eventually([] { return !platform::main_thread::accepting(); })) << "the program did not end";
  });
  EXPECT_EQ(complaints, 0);
}

INSTANTIATE_TEST_SUITE_P(ExitPaths, EndWithASaveUnderWay, ::testing::Values("signal", "close"));

// Jobs that take the blocking pool's threads and keep them until the test lets them go: more of them than the
// pool has threads, so that whatever is queued there next waits behind them, unstarted.
class BusyBlockingPool {
 public:
  BusyBlockingPool() {
    for (unsigned i = 0; i < kJobs; ++i)
      platform::runtime::spawn_blocking([gate = gate_] {
        std::unique_lock lock(gate->mutex);
        ++gate->begun;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
      });
  }
  ~BusyBlockingPool() { open(); }
  BusyBlockingPool(const BusyBlockingPool&) = delete;
  BusyBlockingPool& operator=(const BusyBlockingPool&) = delete;

  // Every thread the pool has is held here, and more of these jobs are still queued.
  bool full() const {
    std::unique_lock lock(gate_->mutex);
    return gate_->changed.wait_for(lock, kHangLimit, [&] {
      const unsigned threads = platform::runtime::thread_counts().blocking;
      return gate_->begun == threads && threads < kJobs;
    });
  }
  void open() {
    {
      std::lock_guard lock(gate_->mutex);
      gate_->open = true;
    }
    gate_->changed.notify_all();
  }

 private:
  static constexpr unsigned kJobs = 1024;
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned begun = 0;
    bool open = false;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// A catalogue save whose body is still queued, unread, behind a busy blocking pool when the end comes: the
// end waits for it from the moment it is queued, and the new document is what stays on disk.
class EndWithASaveQueued : public ::testing::TestWithParam<const char*> {
 protected:
  TempHome home;
};

TEST_P(EndWithASaveQueued, TheProgramWaitsForItsBodyToBeReadAndSaved) {
  const fs::path catalog = home.cache_dir() / "catalog.json";
  fs::create_directories(catalog.parent_path());
  std::ofstream(catalog, std::ios::binary) << R"({"old":true})";
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    ASSERT_TRUE(platform::runtime::wait_for_exit_holds(kHangLimit)) << "other work holds the end";
    BusyBlockingPool pool;
    ASSERT_TRUE(pool.full()) << "the blocking pool is not taken";
    ASSERT_EQ(page.eval(kSendLargeSave), Value(true));
    // Nothing of the save has run yet: its body waits in the pool's queue.
    ASSERT_TRUE(eventually([] { return !platform::runtime::wait_for_exit_holds(0ms); }))
        << "the queued save does not hold the program's end";
    end_program(page, GetParam());
    ASSERT_TRUE(eventually([&] { return !page.app().get_window("main"); })) << "the window stayed";
    EXPECT_TRUE(platform::main_thread::accepting()) << "the program ended before the save was read";
    pool.open();
    EXPECT_TRUE(eventually([] { return !platform::main_thread::accepting(); })) << "the program did not end";
  });
  const std::string saved = read_file(catalog);
  EXPECT_TRUE(saved.ends_with(R"({"id":39999,"name":"item 39999"}],"last":"new"})")) << saved.substr(0, 100);
}

INSTANTIATE_TEST_SUITE_P(ExitPaths, EndWithASaveQueued, ::testing::Values("signal", "close"));

TEST_F(ExitPaths, TheGuardGivesUpOnASessionBusThatDoesNotAnswer) {
  StoppedBus bus;
  ASSERT_TRUE(bus.ok());
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = before ? before : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  platform::single_instance::Service guard(
      "app.velkithra.guardtest", [](auto, auto, auto) {}, std::chrono::milliseconds(1500));
  auto init =
      std::async(std::launch::async, [&] { return guard.init(platform::app::AppHandle(nullptr), Value()); });
  // The bound is the guard's own; this wait only keeps a hanging guard from hanging the test.
  const bool returned = init.wait_for(60s) == std::future_status::ready;
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  ASSERT_TRUE(returned) << "start-up is still waiting for the bus";
  EXPECT_TRUE(init.get().has_value()) << "a bus that does not answer must leave the program running";
}
