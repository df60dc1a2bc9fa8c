#pragma once
// Helpers for tests that drive the real program and real desktop tools inside the private desktop that
// scripts/with-desktop gives each test (Xvfb, a window manager, a private session bus).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"

namespace testing_support {

using namespace std::chrono_literals;

// How long a wait for something that is bound to happen may take: long enough that only a hang runs it out,
// however busy the machine. A wait for something that must not happen names its own, short, time.
inline constexpr std::chrono::milliseconds kHangLimit = 60s;

// Scratch folders and whole files, shared with the tests that need no desktop.
using velk_test::read_file;
using velk_test::read_file_if_present;
using velk_test::write_file;

// Runs a command (argument list, no shell) and returns its standard output; status receives the exit code.
std::string run(const std::vector<std::string>& argv, int* status = nullptr);

// A fresh HOME with no XDG variables, removed afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path config_dir() const { return path_ / ".config/app.velkithra.overlay"; }
  std::filesystem::path cache_dir() const { return path_ / ".cache/app.velkithra.overlay"; }

 private:
  std::filesystem::path path_;
};

// The program under test, started with extra environment (a value of nullopt removes the variable).
class Program {
 public:
  explicit Program(std::map<std::string, std::optional<std::string>> env = {},
                   std::string program = VELK_PROGRAM, std::vector<std::string> args = {});
  ~Program();
  pid_t pid() const { return pid_; }
  // The exit status, or nothing while it still runs after the timeout. -signal when killed by a signal.
  std::optional<int> wait(std::chrono::milliseconds timeout = kHangLimit);
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path stderr_path_;
};

// The X window id of the visible window titled exactly `title`, waiting for it to appear.
std::optional<std::string> wait_for_window(const std::string& title = "Velk Ithra",
                                           std::chrono::milliseconds timeout = kHangLimit,
                                           bool only_visible = true);
// Windows titled `title`, visible or not.
std::vector<std::string> windows_titled(const std::string& title = "Velk Ithra");

// One property of a window as xprop prints it ("" when absent).
std::string xprop(const std::string& window, const std::string& property);
// "Normal", "Iconic", or "" when the window is withdrawn (hidden).
std::string wm_state(const std::string& window);

// Pings the window's client over a connection of its own (see XConnection::ping in x_window.hpp).
bool answers_ping(const std::string& window, std::chrono::milliseconds timeout = kHangLimit);

// Polls until pred holds or the timeout passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = kHangLimit) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// The file's text once it ends a line: what a recorder script wrote with `>>`, which makes the file before
// it writes. "" when no whole line came.
std::string wait_for_whole_lines(const std::filesystem::path& path,
                                 std::chrono::milliseconds timeout = kHangLimit);

// The X clipboard as another client sees it; nothing when no one offers it.
std::optional<std::string> clipboard();

}  // namespace testing_support
