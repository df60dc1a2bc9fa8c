// The update of each launch against an HTTPS update server on loopback and packages signed by the minisign
// tool: what is recorded and announced to the page, what is refused, the leftovers removed first, and the
// restart of a running program into the version it installed.
//
// This executable and the program it starts trust the test build's own key (made in the build tree); their
// configuration differs from the shipped one in that key alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "features/updates/update_state.hpp"
#include "features/updates/update_task.hpp"
#include "manifest/identity.hpp"
#include "platform/json/reader.hpp"
#include "shell/bindings.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"
#include "tests/support/test_network.hpp"

// Last: Xlib's macros clash with names above.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

using namespace testing_support;
using platform::json::Value;
using velk_ithra_lib::updates::UpdateReady;
using velk_ithra_lib::updates::UpdateState;
namespace fs = std::filesystem;

namespace velk_ithra_lib::updates {
void PrintTo(const UpdateReady& ready, std::ostream* out) {
  *out << write_update_ready(ready);
}
}  // namespace velk_ithra_lib::updates

namespace {

const std::string kHost = "updates.velkithra.app";
const std::string kFeedPath = "/velk/latest.json";
const std::string kPackagePath = "/velk/VelkIthra-2.8.0.AppImage";
const fs::path kTrustedKey = fs::path(VELK_TEST_KEY_DIR) / "update-key.sec";

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions();
}

// The signature text of `package` as the feed carries it: the base64 of the minisign signature file.
std::string sign(const fs::path& secret_key, const std::string& package, const std::string& trusted_comment) {
  velk_test::TempDir scratch;
  const fs::path file = scratch.path() / "package";
  write_file(file, package);
  int status = -1;
  run({"minisign", "-S", "-q", "-s", secret_key.string(), "-m", file.string(), "-t", trusted_comment},
      &status);
  EXPECT_EQ(status, 0) << "minisign could not sign with " << secret_key;
  return velk_test::base64(read_file(file.string() + ".minisig"));
}

std::string feed(const std::string& version, const std::string& signature) {
  Value entry = {{"url", "https://" + kHost + kPackagePath}, {"signature", signature}};
  return Value{{"version", version}, {"platforms", {{"linux-x86_64-appimage", entry}}}}.dump();
}

velk_test::TestNetwork& network() {
  auto& net = velk_test::TestNetwork::shared();
  return net;
}

// The program file of every in-process run. APPIMAGE is read once per process, at the first launch, so it
// is set once, to a file in a directory of its own; a run must never replace this test executable.
const fs::path& program_file() {
  static velk_test::TempDir dir;
  static const fs::path file = [] {
    fs::path f = dir.path() / "app" / "VelkIthra.AppImage";
    write_file(f, "the running program\n", 0751);
    ::setenv("APPIMAGE", f.c_str(), 1);
    return f;
  }();
  return file;
}

const std::string kRunningProgram = "the running program\n";

void reset_program_file() {
  fs::permissions(program_file(), fs::perms::owner_all);
  write_file(program_file(), kRunningProgram, 0751);
}

std::optional<UpdateReady> recorded(PageSession& page) {
  auto& state = page.app().state<UpdateState>();
  std::lock_guard lock(state.mutex);
  return state.ready;
}

void forget_record(PageSession& page) {
  auto& state = page.app().state<UpdateState>();
  std::lock_guard lock(state.mutex);
  state.ready.reset();
}

// Every "update-ready" payload the page receives from now on, as the page's JSON text of it.
void record_events(PageSession& page) {
  auto r = page.eval(
      "window.__updates = [];"
      "await window.__VELK__.listen('update-ready', (e) => window.__updates.push(JSON.stringify(e.payload)));"
      "return null;");
  ASSERT_TRUE(r) << r.error();
}

// The payloads received so far (emptied). A script queued after an emission runs after its delivery.
std::vector<std::string> take_events(PageSession& page) {
  auto r = page.eval("return window.__updates.splice(0);");
  if (!r || !r->is_array()) return {"<no event list: " + (r ? r->dump() : r.error()) + ">"};
  return r->get<std::vector<std::string>>();
}

// pending_update's reply as the page's JSON text of it.
std::string pending_update(PageSession& page) {
  auto r = page.eval("return JSON.stringify(await window.__VELK__.invoke('pending_update'));");
  return r && r->is_string() ? r->get<std::string>() : "<" + (r ? r->dump() : r.error()) + ">";
}

// A check that ended early: nothing recorded, announced or answered, and the program file as it was.
void expect_no_update(PageSession& page) {
  EXPECT_EQ(recorded(page), std::nullopt);
  EXPECT_EQ(take_events(page), std::vector<std::string>{});
  EXPECT_EQ(pending_update(page), "null");
  EXPECT_EQ(read_file(program_file()), kRunningProgram);
}

bool starts_cleanly(PageSession& page) {
  if (!page.wait_ready()) return false;
  // The launch's own task must have been and gone before a case runs the task again.
  return eventually([] { return network().count(kHost, kFeedPath) >= 1; });
}

// Starts the in-process application with the feed answering `launch_feed` at launch.
class UpdateTask : public ::testing::Test {
 protected:
  void SetUp() override {
    network().reset();
    program_file();
    reset_program_file();
  }
  TempHome home;
};

// A directory even this user cannot write to for the scope: read-only for an ordinary user; for root, which
// ignores permission bits, marked immutable. False when neither can be done here.
class UnwritableDir {
 public:
  explicit UnwritableDir(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      fs::permissions(dir_, fs::perms(0555));
      ok_ = true;
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) ::close(fd);
  }
  ~UnwritableDir() {
    if (!immutable_) {
      fs::permissions(dir_, fs::perms(0755));
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  bool ok_ = false;
  bool immutable_ = false;
};

}  // namespace

TEST_F(UpdateTask, NoNewerVersionLeavesNothingRecordedAndSendsNoEvent) {
  const std::string running(velk_ithra_lib::manifest::kVersion);
  const std::string package = "version " + running + " again\n";
  const std::string trusted = sign(kTrustedKey, package, "version:" + running);
  network().route(kHost, kFeedPath, {.status = 204});
  network().route(kHost, kPackagePath, {.body = package});
  struct Case {
    const char* what;
    velk_test::Reply reply;
  } cases[] = {
      {"204", {.status = 204}},
      {"the running version", {.body = feed(running, trusted)}},
      {"the running version with a v", {.body = feed("v" + running, trusted)}},
      {"a pre-release of the running version", {.body = feed(running + "-rc.1", trusted)}},
      {"an older version", {.body = feed("2.6.9", trusted)}},
  };
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(starts_cleanly(page));
    ASSERT_EQ(page.app().launch().appimage, program_file().string());
    record_events(page);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      network().route(kHost, kFeedPath, c.reply);
      int asked = network().count(kHost, kFeedPath);
      velk_ithra_lib::updates::update_check(page.app(), velk_ithra_lib::emit_update_ready);
      EXPECT_EQ(network().count(kHost, kFeedPath), asked + 1) << "the feed was not asked";
      expect_no_update(page);
    }
    EXPECT_EQ(network().count(kHost, kPackagePath), 0) << "a package was fetched with no update offered";
    EXPECT_EQ(page.eval("return document.querySelectorAll('.notice').length;"), Value(0));
  });
}

TEST_F(UpdateTask, NewerVersionIsInstalledRecordedWithoutLeadingVsAndAnnounced) {
  struct Case {
    const char* feed_version;
    const char* signed_version;
    const char* recorded;
  } cases[] = {
      {"v2.8.0", "2.8.0", "2.8.0"},
      {"vv2.8.0", "v2.8.0", "2.8.0"},
      {"2.8.0-beta.1", "2.8.0-beta.1", "2.8.0-beta.1"},
  };
  network().route(kHost, kFeedPath, {.status = 204});
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(starts_cleanly(page));
    ASSERT_EQ(page.app().launch().appimage, program_file().string());
    record_events(page);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.feed_version);
      reset_program_file();
      forget_record(page);
      const std::string package = std::string("new program ") + c.recorded + "\n";
      // Fields of the trusted comment are tab-separated; the version field need not come first.
      const std::string signature =
          sign(kTrustedKey, package, std::string("timestamp:1767225600\tversion:") + c.signed_version);
      network().route(kHost, kFeedPath, {.body = feed(c.feed_version, signature)});
      network().route(kHost, kPackagePath, {.body = package});

      velk_ithra_lib::updates::update_check(page.app(), velk_ithra_lib::emit_update_ready);
      const std::string json = std::string(R"({"version":")") + c.recorded + R"(","installed":true})";
      EXPECT_EQ(recorded(page), (UpdateReady{c.recorded, true}));
      EXPECT_EQ(take_events(page), std::vector<std::string>{json});
      EXPECT_EQ(pending_update(page), json);
      EXPECT_EQ(read_file(program_file()), package);
      EXPECT_EQ(mode_of(program_file()), fs::perms(0751))
          << "the program file's permission bits were not kept";
    }
  });
}

TEST_F(UpdateTask, RefusedOrMissingPackageLeavesNothingRecordedAndSendsNoEvent) {
  velk_test::TempDir keys;
  const fs::path other_key = keys.path() / "other.sec";
  int status = -1;
  run({"minisign", "-G", "-W", "-p", (keys.path() / "other.pub").string(), "-s", other_key.string()},
      &status);
  ASSERT_EQ(status, 0);

  const std::string package = "new program 2.8.0\n";
  std::string tampered = package;
  tampered[4] ^= 0x20;
  struct Case {
    const char* what;
    std::string signature;
    velk_test::Reply package_reply;
  } cases[] = {
      {"signed with another key", sign(other_key, package, "version:2.8.0"), {.body = package}},
      {"tampered with after signing", sign(kTrustedKey, package, "version:2.8.0"), {.body = tampered}},
      {"signed as another version",
       sign(kTrustedKey, package, "timestamp:1767225600\tversion:2.9.0"),
       {.body = package}},
      {"not found", sign(kTrustedKey, package, "version:2.8.0"), {.status = 404, .body = "gone\n"}},
  };
  network().route(kHost, kFeedPath, {.status = 204});
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(starts_cleanly(page));
    ASSERT_EQ(page.app().launch().appimage, program_file().string());
    record_events(page);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      network().route(kHost, kFeedPath, {.body = feed("2.8.0", c.signature)});
      network().route(kHost, kPackagePath, c.package_reply);
      int fetched = network().count(kHost, kPackagePath);
      velk_ithra_lib::updates::update_check(page.app(), velk_ithra_lib::emit_update_ready);
      EXPECT_EQ(network().count(kHost, kPackagePath), fetched + 1) << "the package was not fetched";
      expect_no_update(page);
    }
    EXPECT_EQ(page.eval("return document.querySelectorAll('.notice').length;"), Value(0));
  });
}

TEST_F(UpdateTask, InstallThatCannotWriteRecordsNotInstalledAndOffersTheDownloadPage) {
  const std::string package = "new program 2.8.0\n";
  network().route(kHost, kFeedPath, {.body = feed("2.8.0", sign(kTrustedKey, package, "version:2.8.0"))});
  network().route(kHost, kPackagePath, {.body = package});
  UnwritableDir locked(program_file().parent_path());
  if (!locked.ok()) GTEST_SKIP() << "no way to make a directory unwritable for this user here";
  PageSession::run([&](PageSession& page) {
    ASSERT_EQ(page.app().launch().appimage, program_file().string());
    ASSERT_TRUE(page.wait_ready());
    // The launch's own task: the notice comes from the event or, when that came first, the pending update.
    auto action = eventually([&] {
      auto r =
          page.eval("const a = document.querySelector('.notice .notice-action'); return a && a.textContent;");
      return r && *r == Value("Download");
    });
    EXPECT_TRUE(action) << "no download notice";
    EXPECT_EQ(recorded(page), (UpdateReady{"2.8.0", false}));
    EXPECT_EQ(pending_update(page), R"({"version":"2.8.0","installed":false})");
    EXPECT_EQ(read_file(program_file()), kRunningProgram);
    EXPECT_EQ(mode_of(program_file()), fs::perms(0751));
    EXPECT_EQ(network().count(kHost, kPackagePath), 1);

    // Nothing to restart into: no bounds saved, no restart.
    auto restart = page.invoke("restart_to_update");
    ASSERT_FALSE(restart) << restart->dump();
    EXPECT_EQ(restart.error(), "no installed update");
    EXPECT_FALSE(fs::exists(home.config_dir() / "window.json"));
    EXPECT_TRUE(page.app().get_window("main").has_value());
  });
}

TEST_F(UpdateTask, LeftoversAreRemovedBeforeTheCheckEvenWhenTheCheckFails) {
  const fs::path cache = home.cache_dir();
  write_file(cache / "update" / "VelkIthra.AppImage", "half a download");
  write_file(cache / "update" / "nested" / "part", "more");
  write_file(cache / "update.installation.json", R"({"kind":"appimage"})");
  write_file(cache / "catalog.json", "{}");
  // The check is held up until the leftovers have been looked at, then fails.
  network().route(kHost, kFeedPath, {.status = 500, .delay_head = 2});
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(eventually([] { return network().count(kHost, kFeedPath) == 1; }));
    EXPECT_FALSE(fs::exists(cache / "update"));
    EXPECT_FALSE(fs::exists(cache / "update.installation.json"));
    EXPECT_TRUE(fs::exists(cache / "catalog.json")) << "the clean-up went beyond its two entries";

    // A leftover "update" that is a link removes the link, never what it points to.
    velk_test::TempDir elsewhere;
    write_file(elsewhere.path() / "keep", "the user's file");
    fs::create_directory_symlink(elsewhere.path(), cache / "update");
    velk_ithra_lib::updates::clear_downloaded_update(page.app());
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "update")));
    EXPECT_EQ(read_file(elsewhere.path() / "keep"), "the user's file");
    // Nothing left to remove is no failure.
    velk_ithra_lib::updates::clear_downloaded_update(page.app());
    EXPECT_EQ(recorded(page), std::nullopt);
  });
}

namespace {

// Processes running the file at `file` now (one running a file since replaced reads "… (deleted)").
std::vector<pid_t> processes_running(const fs::path& file) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == file && !ec) pids.push_back(std::stoi(name));
  }
  return pids;
}

std::vector<std::string> cmdline_of(pid_t pid) {
  std::string all = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Where the page lays out the notice's action for an installed update, as the centre of the button in window
// coordinates: measured through the page of the application run in a child of this process, at the program's
// window size, so that the program under test can be clicked without reading the screen. The child ends
// before the program starts, taking its desktop-wide shortcut and its bus name with it.
std::optional<std::pair<int, int>> restart_action_centre() {
  TempHome home;
  network().reset();
  network().route(kHost, kFeedPath, {.status = 204});
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    PageSession::run([&](PageSession& page) {
      if (!page.wait_ready()) return;
      page.app().emit("update-ready", Value{{"version", "2.8.0"}, {"installed", true}});
      eventually([&] {
        auto r = page.eval(
            "const a = document.querySelector('.notice .notice-action');"
            "if (!a || a.textContent !== 'Restart') return null;"
            "const r = a.getBoundingClientRect();"
            "return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2);");
        if (!r || !r->is_string()) return false;
        const std::string text = r->get<std::string>();
        return ::write(out[1], text.data(), text.size()) == ssize_t(text.size());
      });
    });
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  int x = 0, y = 0;
  if (std::sscanf(text.c_str(), "%d %d", &x, &y) != 2) return std::nullopt;
  return std::pair{x, y};
}

// Ends what a restart started from these files, which is no child of this test: a window still shown is
// closed as the user would, so the program gives back its bus name and its shortcut before the next start;
// what does not end by itself then is killed.
struct StopInstancesOf {
  std::vector<fs::path> files;
  ~StopInstancesOf() {
    auto none_running = [&] {
      for (const auto& file : files)
        if (!processes_running(file).empty()) return false;
      return true;
    };
    if (none_running()) return;
    run({"wmctrl", "-c", "Velk Ithra"});
    if (eventually(none_running)) return;
    for (const auto& file : files)
      for (pid_t pid : processes_running(file)) ::kill(pid, SIGKILL);
    eventually(none_running);
  }
};

// The user clicks the notice's action at `at` in window `w`. The notice follows the install within moments; a
// click that comes before it lands on the empty page and does nothing, so the user clicks again until the
// program ends. Its exit status, or nothing once a wait for a hang has run out.
std::optional<int> click_until_exit(const std::string& w, std::pair<int, int> at, Program& overlay) {
  std::optional<int> status;
  for (auto end = std::chrono::steady_clock::now() + 2 * kHangLimit;
       !status && std::chrono::steady_clock::now() < end;) {
    run({"xdotool", "mousemove", "--window", w, std::to_string(at.first), std::to_string(at.second), "click",
         "1"});
    status = overlay.wait(2s);
  }
  return status;
}

}  // namespace

namespace {

bool g_grab_refused = false;

// Whether another client may take Control+Alt+P now (the grab is given back at once).
bool shortcut_free() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  g_grab_refused = false;
  XSync(display, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent* event) {
    if (event->error_code == BadAccess) g_grab_refused = true;
    return 0;
  });
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym("p"));
  XGrabKey(display, code, ControlMask | Mod1Mask, DefaultRootWindow(display), False, GrabModeAsync,
           GrabModeAsync);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return !g_grab_refused;
}

}  // namespace

// A restart starts the new program while the old process still runs: the old one must have given back the
// shortcut by then, or the new one is refused it and stops.
TEST(UpdateRestart, TheShortcutIsGivenBackAtTheExitEventBeforeTheProcessEnds) {
  TempHome home;
  network().reset();
  network().route(kHost, kFeedPath, {.status = 204});
  bool held_while_running = false;
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    held_while_running = !shortcut_free();
  });
  EXPECT_TRUE(held_while_running) << "the running application did not hold the shortcut";
  // The exit event has run and this process, like the old one during a restart, is still alive.
  EXPECT_TRUE(shortcut_free());
}

// As an AppImage the program runs from inside its mounted image while APPIMAGE names the image file, which
// is what an update replaces and a restart starts; run as a plain file, that file itself is.
TEST(UpdateRestart, RunningProgramInstallsTheUpdateAndRestartsIntoItWithTheSameArguments) {
  velk_test::TempDir build;
  int status = -1;
  // The new version is the same program made into another file: stripped, to keep the download small, and
  // marked at its end.
  run({"strip", "-o", (build.path() / "stripped").string(), VELK_PROGRAM}, &status);
  ASSERT_EQ(status, 0);
  const std::string package = read_file(build.path() / "stripped") + "\nVelk Ithra 2.8.0\n";
  const std::string signature = sign(kTrustedKey, package, "version:2.8.0");
  const std::string old_program = read_file(VELK_PROGRAM);
  const auto action = restart_action_centre();
  ASSERT_TRUE(action) << "the page shows no restart action";

  for (bool appimage : {true, false}) {
    SCOPED_TRACE(appimage ? "started from an AppImage" : "started as a plain file");
    TempHome home;
    network().reset();
    network().route(kHost, kFeedPath, {.body = feed("2.8.0", signature)});
    network().route(kHost, kPackagePath, {.body = package});
    velk_test::TempDir dir;
    const fs::path file = dir.path() / "Velk Ithra.AppImage";
    const fs::path inner = dir.path() / "mount" / "VelkIthra";
    fs::copy_file(VELK_PROGRAM, file);
    fs::permissions(file, fs::perms(0750));
    if (appimage) {
      fs::create_directories(inner.parent_path());
      fs::copy_file(VELK_PROGRAM, inner);
    }

    StopInstancesOf stop{{file, inner}};
    const std::vector<std::string> args = {"--from", "a test", ""};
    Program overlay({{"APPIMAGE", appimage ? std::optional(file.string()) : std::nullopt}},
                    (appimage ? inner : file).string(), args);
    auto w = wait_for_window();
    ASSERT_TRUE(w) << overlay.stderr_text();
    ASSERT_TRUE(eventually([&] { return read_file(file) == package; }, 2 * kHangLimit))
        << "the update was not installed";
    EXPECT_EQ(mode_of(file), fs::perms(0750)) << "the program file's permission bits were not kept";
    if (appimage) {
      EXPECT_TRUE(read_file(inner) == old_program) << "the image's inner program was replaced";
    }
    // The restarted program finds nothing further to install.
    network().route(kHost, kFeedPath, {.status = 204});

    // A place of our own for the window, to be found again in window.json and after the restart.
    run({"xdotool", "windowmove", "--sync", *w, "140", "90"});
    ASSERT_TRUE(eventually([&] {
      return run({"xdotool", "getwindowgeometry", *w}).find("Position: 140,90") != std::string::npos;
    }));
    ASSERT_EQ(click_until_exit(*w, *action, overlay), 0)
        << "the old process did not end with status 0: " << overlay.stderr_text();
    auto bounds = platform::json::parse(read_file(home.config_dir() / "window.json"));
    ASSERT_TRUE(bounds) << "window.json was not written";
    EXPECT_EQ(*bounds, (Value{{"x", 140}, {"y", 90}, {"width", 300}, {"height", 220}}));

    std::vector<pid_t> running;
    ASSERT_TRUE(eventually([&] { return (running = processes_running(file)).size() == 1; }))
        << running.size() << " processes run the new file: " << overlay.stderr_text();
    const pid_t pid = running.front();
    std::vector<std::string> expected_cmdline = {file.string()};
    expected_cmdline.insert(expected_cmdline.end(), args.begin(), args.end());
    EXPECT_EQ(cmdline_of(pid), expected_cmdline);
    auto restarted = wait_for_window();
    ASSERT_TRUE(restarted) << "the restarted program shows no window";
    EXPECT_TRUE(eventually([] { return windows_titled().size() == 1; }))
        << windows_titled().size() << " windows";
    EXPECT_TRUE(eventually([&] {
      return run({"xdotool", "getwindowgeometry", *restarted}).find("Position: 140,90") != std::string::npos;
    })) << run({"xdotool", "getwindowgeometry", *restarted});

    // The restarted program is the running instance: a launch now hands over to it and ends.
    Program second({{"APPIMAGE", appimage ? std::optional(file.string()) : std::nullopt}}, file.string());
    EXPECT_EQ(second.wait(), 0) << second.stderr_text();
    EXPECT_EQ(processes_running(file), std::vector<pid_t>{pid});
    EXPECT_EQ(windows_titled().size(), 1u);
  }
}

// A tar package whose AppImage entry has no execute bits, installed through an APPIMAGE that is a symbolic
// link: the file the link leads to becomes the new program with its own permission bits, the link stays,
// and the restart really starts the new program.
TEST(UpdateRestart, TarPackageThroughALinkedAppImageRestartsIntoTheNewProgram) {
  velk_test::TempDir build;
  int status = -1;
  const fs::path entry = build.path() / "VelkIthra.AppImage";
  run({"strip", "-o", entry.string(), VELK_PROGRAM}, &status);
  ASSERT_EQ(status, 0);
  { std::ofstream(entry, std::ios::binary | std::ios::app) << "\nVelk Ithra 2.8.0\n"; }
  const std::string new_program = read_file(entry);
  fs::permissions(entry, fs::perms(0644));
  const fs::path tarball = build.path() / "VelkIthra-2.8.0.tar.gz";
  run({"tar", "-czf", tarball.string(), "-C", build.path().string(), "VelkIthra.AppImage"}, &status);
  ASSERT_EQ(status, 0);
  const std::string package = read_file(tarball);
  // Measured before the program starts: the measuring page would meet its shortcut and bus name.
  const auto action = restart_action_centre();
  ASSERT_TRUE(action) << "the page shows no restart action";

  TempHome home;
  network().reset();
  network().route(kHost, kFeedPath, {.body = feed("2.8.0", sign(kTrustedKey, package, "version:2.8.0"))});
  network().route(kHost, kPackagePath, {.body = package});
  velk_test::TempDir dir;
  const fs::path file = dir.path() / "versions" / "VelkIthra-2.7.0.AppImage";
  const fs::path link = dir.path() / "VelkIthra.AppImage";
  fs::create_directories(file.parent_path());
  fs::copy_file(VELK_PROGRAM, file);
  fs::permissions(file, fs::perms(0750));
  fs::create_symlink("versions/VelkIthra-2.7.0.AppImage", link);

  StopInstancesOf stop{{file}};
  Program overlay({{"APPIMAGE", link.string()}}, file.string(), {});
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  ASSERT_TRUE(eventually([&] { return read_file(file) == new_program; }, 2 * kHangLimit))
      << "the update was not installed";
  EXPECT_EQ(mode_of(file), fs::perms(0750)) << "the program file's permission bits were not kept";
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "versions/VelkIthra-2.7.0.AppImage");
  network().route(kHost, kFeedPath, {.status = 204});

  ASSERT_EQ(click_until_exit(*w, *action, overlay), 0)
      << "the old process did not end with status 0: " << overlay.stderr_text();

  // Started through the link, the new process runs the updated file.
  std::vector<pid_t> running;
  ASSERT_TRUE(eventually([&] { return (running = processes_running(file)).size() == 1; }))
      << "the new program did not start";
  EXPECT_EQ(cmdline_of(running.front()), std::vector<std::string>{link.string()});
  EXPECT_TRUE(wait_for_window()) << "the restarted program shows no window";
}

// The restart starts the program file, here an installed update that cannot be run (no execute bit at all,
// which even root cannot run): the old process says so on its error stream and ends with status 1, and no
// instance is left.
TEST(UpdateRestart, ARestartThatCannotStartTheNewProgramSaysSoAndEndsWithStatusOne) {
  const std::string package = "Velk Ithra 2.8.0, never to be run\n";
  const auto action = restart_action_centre();
  ASSERT_TRUE(action) << "the page shows no restart action";

  TempHome home;
  network().reset();
  network().route(kHost, kFeedPath, {.body = feed("2.8.0", sign(kTrustedKey, package, "version:2.8.0"))});
  network().route(kHost, kPackagePath, {.body = package});
  velk_test::TempDir dir;
  const fs::path file = dir.path() / "Velk Ithra.AppImage";
  write_file(file, "the running program\n", 0640);

  Program overlay({{"APPIMAGE", file.string()}});
  auto w = wait_for_window();
  ASSERT_TRUE(w) << overlay.stderr_text();
  ASSERT_TRUE(eventually([&] { return read_file(file) == package; }, 2 * kHangLimit))
      << "the update was not installed";
  network().route(kHost, kFeedPath, {.status = 204});

  EXPECT_EQ(click_until_exit(*w, *action, overlay), 1) << overlay.stderr_text();
  EXPECT_EQ(overlay.stderr_text(),
            "cannot restart into " + file.string() + ": Permission denied (os error 13)\n");
  EXPECT_TRUE(eventually([] { return windows_titled().empty(); })) << "an instance is left";
}
