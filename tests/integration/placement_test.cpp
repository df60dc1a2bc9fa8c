// The window comes back where the user left it: window.json read at start, bounds followed while the window
// moves, the file written at close. Driven through the real program or the real application in-process,
// on a 1920x1080 screen under openbox (and again under icewm).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "features/window/placement.hpp"
#include "features/window/window_controls.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using velk_ithra_lib::overlay::Bounds;
namespace fs = std::filesystem;

namespace {

// The configured size of the main window.
constexpr uint32_t kWidth = 300, kHeight = 220;

std::string pretty(const Bounds& b) {
  return "{\n  \"height\": " + std::to_string(b.height) + ",\n  \"width\": " + std::to_string(b.width) +
         ",\n  \"x\": " + std::to_string(b.x) + ",\n  \"y\": " + std::to_string(b.y) + "\n}";
}

// Where the X server has the window, in device pixels.
Bounds geometry(const std::string& window) {
  std::string out = run({"xwininfo", "-id", window});
  auto field = [&](const char* name) {
    std::smatch m;
    std::regex re(std::string(name) + ":\\s+(-?\\d+)");
    return std::regex_search(out, m, re) ? std::stoll(m[1]) : -1;
  };
  return Bounds{static_cast<int32_t>(field("Absolute upper-left X")),
                static_cast<int32_t>(field("Absolute upper-left Y")), static_cast<uint32_t>(field("Width")),
                static_cast<uint32_t>(field("Height"))};
}

std::string text(const Bounds& b) {
  return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
         std::to_string(b.height);
}

void move(const std::string& window, int x, int y) {
  run({"xdotool", "windowmove", window, std::to_string(x), std::to_string(y)});
}

// Every file event in one directory since the watch began, as "EVENT name" lines.
class DirectoryWatch {
 public:
  explicit DirectoryWatch(const fs::path& dir) {
    fs::create_directories(dir);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB);
  }
  ~DirectoryWatch() { close(fd_); }

  // Events touching window.json (the file itself or its temporary sibling).
  std::vector<std::string> window_file_events() {
    drain();
    std::vector<std::string> out;
    for (auto& e : events_)
      if (e.find("window.json") != std::string::npos) out.push_back(e);
    return out;
  }
  int renames_onto_window_file() {
    int n = 0;
    for (auto& e : window_file_events()) n += e == "MOVED_TO window.json";
    return n;
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string kind = ev->mask & IN_MOVED_TO      ? "MOVED_TO"
                           : ev->mask & IN_CLOSE_WRITE ? "CLOSE_WRITE"
                           : ev->mask & IN_CREATE      ? "CREATE"
                           : ev->mask & IN_DELETE      ? "DELETE"
                                                       : "ATTRIB";
        events_.push_back(kind + " " + (ev->len ? ev->name : ""));
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }
  int fd_ = -1;
  std::vector<std::string> events_;
};

class Placement : public ::testing::Test {
 protected:
  fs::path window_file() const { return home.config_dir() / "window.json"; }
  TempHome home;
};

// Closes the window as the user would and waits for the program to end.
void close_and_wait(Program& program, const std::string& window) {
  run({"wmctrl", "-i", "-c", window});
  EXPECT_EQ(program.wait(), 0) << program.stderr_text();
}

}  // namespace

TEST_F(Placement, ASavedPlaceOnScreenIsRestoredWithItsSize) {
  struct Case {
    const char* file;
    Bounds expected;
  };
  const Case cases[] = {
      {R"({"x":100,"y":50,"width":400,"height":300})", {100, 50, 400, 300}},
      {"[1500, 700, 320, 240]", {1500, 700, 320, 240}},
      {R"({"width":250,"height":200,"y":0,"x":0,"monitor":"left"})", {0, 0, 250, 200}},
      {"[1620, 860, 300, 220]", {1620, 860, 300, 220}},  // the screen's bottom right corner
      // Partly off screen yet on it by the saved-place rule: kept as the user left it, not pulled in.
      {"[-59, 200, 400, 300]", {-59, 200, 400, 300}},
      {"[1859, 1049, 300, 220]", {1859, 1049, 300, 220}},
      {"[700, -29, 300, 220]", {700, -29, 300, 220}},
  };
  for (const auto& c : cases) {
    write_file(window_file(), c.file);
    Program overlay;
    auto w = wait_for_window();
    ASSERT_TRUE(w) << overlay.stderr_text();
    EXPECT_EQ(text(geometry(*w)), text(c.expected)) << c.file;
    close_and_wait(overlay, *w);
  }
}

TEST_F(Placement, APlaceOnNoMonitorGetsTheSavedSizeCentred) {
  const std::pair<int, int> places[] = {{-60, 400}, {1860, 400}, {700, -30}, {700, 1050}, {40000, -40000}};
  for (auto [x, y] : places) {
    write_file(window_file(), "[" + std::to_string(x) + "," + std::to_string(y) + ",400,300]");
    Program overlay;
    auto w = wait_for_window();
    ASSERT_TRUE(w) << overlay.stderr_text();
    EXPECT_EQ(text(geometry(*w)), text({(1920 - 400) / 2, (1080 - 300) / 2, 400, 300})) << x << "," << y;
    close_and_wait(overlay, *w);
  }
}

TEST_F(Placement, ASavedSizeLargerThanTheScreenIsFittedToItsWorkArea) {
  for (const char* width : {"40000", "100000", "2147483647", "4294967295"}) {
    SCOPED_TRACE(width);
    write_file(window_file(), std::string("[100, 50, ") + width + ", 300]");
    Program overlay;
    auto w = wait_for_window();
    ASSERT_TRUE(w) << overlay.stderr_text();
    EXPECT_EQ(text(geometry(*w)), text({100, 50, 1920, 300}));
    close_and_wait(overlay, *w);
    EXPECT_EQ(overlay.stderr_text().find("32767"), std::string::npos) << overlay.stderr_text();
  }
}

TEST_F(Placement, ANamedPipeAtTheFileIsNotWaitedOn) {
  fs::create_directories(home.config_dir());
  ASSERT_EQ(mkfifo(window_file().c_str(), 0600), 0);
  Program overlay;
  // Reading the pipe would wait for a writer that never comes: the window would not appear.
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  EXPECT_EQ(geometry(*w).width, kWidth);
  close_and_wait(overlay, *w);
  EXPECT_TRUE(fs::is_fifo(window_file()));
}

TEST_F(Placement, HiddenAndShownByTheShortcutTheWindowComesBackWhereItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<Bounds> moved;  // where the user moves it, if anywhere
    Bounds place;
    std::optional<std::string> file_after;  // a re-map by the window manager is not a move
  };
  const Case cases[] = {
      {"placed by the window manager, then moved",
       std::nullopt,
       Bounds{40, 40, kWidth, kHeight},
       {40, 40, kWidth, kHeight},
       pretty({40, 40, kWidth, kHeight})},
      {"restored partly off screen",
       "[-40, 300, 300, 220]",
       std::nullopt,
       {-40, 300, kWidth, kHeight},
       "[-40, 300, 300, 220]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.config_dir());
    if (c.file) write_file(window_file(), *c.file);
    Program overlay;
    auto w = wait_for_window();
    ASSERT_TRUE(w) << overlay.stderr_text();
    if (c.moved) move(*w, c.moved->x, c.moved->y);
    ASSERT_TRUE(eventually([&] { return text(geometry(*w)) == text(c.place); })) << text(geometry(*w));
    for (int i = 0; i < 2; ++i) {
      run({"xdotool", "key", "--clearmodifiers", "ctrl+alt+p"});
      ASSERT_TRUE(eventually([&] { return wm_state(*w) == (i == 0 ? "" : "Normal"); }));
    }
    EXPECT_EQ(text(geometry(*w)), text(c.place));
    close_and_wait(overlay, *w);
    EXPECT_EQ(read_file_if_present(window_file()), c.file_after);
  }
}

TEST_F(Placement, ASizeBelowTheMinimumStandsAsGrantedAndTheStartGoesOn) {
  write_file(window_file(), "[600,400,100,80]");
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  // The window's minimum is 200x150; the saved place still holds.
  EXPECT_EQ(text(geometry(*w)), text({600, 400, 200, 150}));
  EXPECT_TRUE(eventually(
      [&] { return xprop(*w, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; }));
  EXPECT_FALSE(overlay.wait(500ms)) << overlay.stderr_text();
}

TEST_F(Placement, AMissingOrUnusableFileGivesTheConfiguredSizeAndACloseBeforeAnyMoveLeavesItAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"cut short", R"({"x":100,"y":50,"wid)"},
      {"not UTF-8", "{\"x\":100,\"y\":50,\"width\":400,\"height\":300,\"n\":\"\xff\xfe\"}"},
      {"negative width", R"({"x":100,"y":50,"width":-1,"height":300})"},
      {"a key twice", R"({"x":100,"y":50,"width":400,"width":400,"height":300})"},
      {"five elements", "[100,50,400,300,1]"},
      {"text after the value", "[100,50,400,300] x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.config_dir());
    if (c.file) write_file(window_file(), *c.file);
    DirectoryWatch watch(home.config_dir());
    Program overlay;
    auto w = wait_for_window();
    ASSERT_TRUE(w) << overlay.stderr_text();
    Bounds shown = geometry(*w);
    EXPECT_EQ(shown.width, kWidth);
    EXPECT_EQ(shown.height, kHeight);
    close_and_wait(overlay, *w);
    EXPECT_EQ(watch.window_file_events(), std::vector<std::string>{});
    EXPECT_EQ(read_file_if_present(window_file()), c.file);
  }
}

TEST_F(Placement, ARestoredWindowClosedUnmovedKeepsItsFileAsItWas) {
  // The array form is never written back, so a rewrite would show.
  const std::string saved = "[500, 300, 400, 350]\n";
  write_file(window_file(), saved);
  DirectoryWatch watch(home.config_dir());
  Program overlay;
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  ASSERT_EQ(text(geometry(*w)), text({500, 300, 400, 350}));
  // The window manager reported its placement before it showed the window: once the program answers a ping
  // sent after that, it has handled those reports, and any move they counted as would be written at close.
  ASSERT_TRUE(answers_ping(*w)) << "the program did not answer a ping";
  close_and_wait(overlay, *w);
  EXPECT_EQ(watch.window_file_events(), std::vector<std::string>{});
  EXPECT_EQ(read_file_if_present(window_file()), saved);
}

TEST_F(Placement, AtScaleTwoTheFileKeepsDevicePixels) {
  const Bounds saved{600, 400, 500, 360};
  write_file(window_file(), pretty(saved));
  Program overlay({{"GDK_SCALE", std::string("2")}});
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  EXPECT_EQ(text(geometry(*w)), text(saved));
  // Away and back: the bounds are then recorded from the window itself and saved again.
  move(*w, 200, 100);
  ASSERT_TRUE(eventually([&] { return geometry(*w).x == 200; }));
  move(*w, saved.x, saved.y);
  ASSERT_TRUE(eventually([&] { return geometry(*w).x == saved.x; }));
  // The close request reaches the program through the window manager, after its report of the last move.
  close_and_wait(overlay, *w);
  EXPECT_EQ(read_file_if_present(window_file()), pretty(saved));
}

TEST_F(Placement, AConfigurationDirectoryThatCannotBeResolvedStopsTheStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user with no password entry";
  // The tree may sit under a directory that user cannot enter (a private temporary folder, root's home): the
  // program is opened while still root and started from that descriptor.
  int program = open(VELK_PROGRAM, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(program, 0) << VELK_PROGRAM;
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (setgroups(0, nullptr) != 0 || setgid(54321) != 0 || setuid(54321) != 0 || getpwuid(54321) != nullptr)
      _exit(90);
    setenv("HOME", "", 1);
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    char* const argv[] = {const_cast<char*>(VELK_PROGRAM), nullptr};
    fexecve(program, argv, environ);
    _exit(127);
  }
  close(program);
  close(err_pipe[1]);
  std::string err;
  char buffer[4096];
  alarm(60);
  for (ssize_t n; (n = read(err_pipe[0], buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  alarm(0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << ": " << err;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(err.rfind("Failed to setup app: unknown path\n", 0), 0u) << err;
}

// ---- In-process: the application's own state, and what happens between the two writes at close ----

namespace {

std::optional<Bounds> recorded(const platform::app::AppHandle& app) {
  auto& state = velk_ithra_lib::overlay::overlay_state(app);
  std::lock_guard lock(state.mutex);
  return state.bounds;
}

// What the application had recorded after each configure event it handled, in order, from the moment the log
// is attached (its first entry is the state then). A report that did or did not count as a move shows in the
// entry that follows it, so a test waits for a later report instead of waiting for time to pass.
class ConfigureLog {
 public:
  struct Entry {
    int x = 0, y = 0;  // where the toolkit had the window when the report was handled
    std::optional<Bounds> recorded;
  };

  // The application connected its handler when it made the window, so it runs first for each event. The log
  // must outlive the window: the window may still be reported on while the application ends.
  bool attach(const platform::app::AppHandle& app, const platform::window::Window& window) {
    app_ = app;
    return on_webview(window, [this](GtkWidget* view) {
      GtkWidget* top = gtk_widget_get_toplevel(view);
      add(GTK_WINDOW(top));
      g_signal_connect(top, "configure-event",
                       G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<ConfigureLog*>(data)->add(GTK_WINDOW(w));
                         return FALSE;
                       }),
                       this);
    });
  }

  std::vector<Entry> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  void add(GtkWindow* window) {
    Entry e;
    gtk_window_get_position(window, &e.x, &e.y);
    e.recorded = recorded(*app_);
    std::lock_guard lock(mutex_);
    entries_.push_back(e);
  }

  std::optional<platform::app::AppHandle> app_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace

TEST_F(Placement, MovesWhileMinimisedAreNotRecordedAndTheNextOneAfterRestoreIs) {
  ConfigureLog log;
  PageSession::run([&](PageSession& page) {
    auto app = page.app();
    auto main = velk_ithra_lib::main_window(app);
    ASSERT_TRUE(main);
    auto w = wait_for_window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(log.attach(app, *main));

    // The window manager handles the move after whatever it did to place the window, so every report of
    // that placement comes before the move's own.
    move(*w, 400, 300);
    const Bounds first_move{400, 300, kWidth, kHeight};
    ASSERT_TRUE(eventually([&] { return recorded(app) == first_move; }));
    for (const auto& e : log.entries()) {
      if (e.recorded == first_move) break;
      EXPECT_EQ(e.recorded, std::nullopt)
          << "the placement at start counted as a move (" << e.x << "," << e.y << ")";
    }

    run({"xdotool", "windowminimize", *w});
    ASSERT_TRUE(eventually([&] { return main->is_minimized() == true; }));
    move(*w, 150, 120);
    // The window did move: the query that the hook makes sees the new place, and the report of the move has
    // been handled while the window was still minimised.
    ASSERT_TRUE(eventually([&] {
      auto p = main->outer_position();
      return p && p->x == 150 && p->y == 120;
    }));
    std::optional<ConfigureLog::Entry> seen;
    ASSERT_TRUE(eventually([&] {
      for (const auto& e : log.entries())
        if (e.x == 150 && e.y == 120) seen = e;
      return seen.has_value();
    })) << "the move while minimised was never reported";
    EXPECT_EQ(seen->recorded, first_move);
    EXPECT_EQ(recorded(app), first_move);

    ASSERT_TRUE(main->unminimize());
    ASSERT_TRUE(eventually([&] { return main->is_minimized() == false; }));
    move(*w, 900, 500);
    EXPECT_TRUE(eventually([&] { return recorded(app) == Bounds{900, 500, kWidth, kHeight}; }));
    run({"xdotool", "windowsize", *w, "420", "260"});
    EXPECT_TRUE(eventually([&] { return recorded(app) == Bounds{900, 500, 420, 260}; }));
  });
}

namespace {

struct CloseProbe {
  fs::path file;
  std::mutex mutex;
  std::optional<std::string> at_close_request;
};

}  // namespace

TEST_F(Placement, ClosingWritesTheFileTwiceWithTheSameContent) {
  CloseProbe probe{window_file()};
  DirectoryWatch watch(home.config_dir());
  std::vector<std::string> during_moves;
  Bounds placed;
  PageSession::run([&](PageSession& page) {
    auto app = page.app();
    auto main = velk_ithra_lib::main_window(app);
    ASSERT_TRUE(main);
    auto w = wait_for_window();
    ASSERT_TRUE(w);
    for (int x : {100, 300, 500, -40}) move(*w, x, 190);
    // Some window managers keep a window that another client moves wholly on screen: x = 0 then.
    ASSERT_TRUE(eventually([&] {
      placed = geometry(*w);
      return placed.y == 190 && placed.x <= 0 && recorded(app) == placed;
    })) << text(placed);
    during_moves = watch.window_file_events();

    // Runs after the application's own close handler and before the window is destroyed. Connected before the
    // close request is sent, which the main loop may otherwise handle first.
    ASSERT_TRUE(on_webview(*main, [&probe](GtkWidget* view) {
      g_signal_connect(gtk_widget_get_toplevel(view), "delete-event",
                       G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* p = static_cast<CloseProbe*>(data);
                         std::lock_guard lock(p->mutex);
                         p->at_close_request = read_file_if_present(p->file);
                         return FALSE;
                       }),
                       &probe);
    }));
    run({"wmctrl", "-i", "-c", *w});
    EXPECT_TRUE(eventually([&] { return !app.get_window("main"); }));
  });
  EXPECT_EQ(during_moves, std::vector<std::string>{}) << "a move touched the file";
  const std::string expected = pretty(placed);
  EXPECT_EQ(watch.renames_onto_window_file(), 2);
  {
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.at_close_request, expected);
  }
  EXPECT_EQ(read_file_if_present(window_file()), expected);
}
