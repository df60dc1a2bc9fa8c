/*
 * Starts child processes for the tests with fork and exec, and reads desktop state back from the
 * text that command-line tools print. The window and clipboard helpers go through run, which
 * blocks until the tool has closed its output and exited; Program instead leaves its child running
 * and keeps the pid, so a test can act on the window meanwhile. Waits are built on polling:
 * wait_for_window repeats a search through eventually, and Program::wait repeats a non-blocking
 * waitpid. TempHome changes this process's own environment, so it has to exist before a Program is
 * started for the child to inherit the fresh HOME.
 */
#include "tests/support/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testing_support {

std::string run(const std::vector<std::string>& argv, int* status) {
  // Close-on-exec: in-process tests share the process with threads that start programs of their own (the
  // web view's processes); one started while the pipe is open would keep its write end, and the read below
  // would never end.
  int pipe_fds[2];
  // On this early return *status keeps the caller's value, which is why clipboard starts its own
  // at -1.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    // The copy made by dup2 does not inherit close-on-exec, so fd 1 stays open across the exec.
    dup2(pipe_fds[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    // Nothing but fd 1 may hold the pipe, or a daemon the command forks would keep us reading for ever.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(null);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent's copy of the write end must go first, or the read loop would never see end of
  // file.
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // Reading comes before waitpid: a child with more output than the pipe holds would block in
  // write and never exit.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(pipe_fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

TempHome::TempHome() {
  char templ[] = "/tmp/velk-home.XXXXXX";
  path_ = mkdtemp(templ);
  setenv("HOME", path_.c_str(), 1);
  // With these unset, programs that follow the XDG defaults fall back to .config and .cache under
  // the new HOME.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Program::Program(std::map<std::string, std::optional<std::string>> env, std::string program,
                 std::vector<std::string> args) {
  char templ[] = "/tmp/velk-stderr.XXXXXX";
  int fd = mkstemp(templ);
  stderr_path_ = templ;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fd, 2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    for (auto& [name, value] : env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Unlike run, this takes a path and does no PATH search. A failed exec shows up as exit status
    // 127.
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(fd);
}

Program::~Program() {
  // A child already reaped by wait is left alone, since its pid may by now belong to another
  // process.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(stderr_path_, ec);
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // The child is checked before the clock, so a timeout of 0ms still notices one that has
    // already exited. The result is kept in status_ because a child can be reaped only once.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string Program::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> windows_titled(const std::string& title) {
  std::vector<std::string> ids;
  // The title is used as a regular expression, and the anchors keep longer titles that contain it
  // from matching.
  std::istringstream out(run({"xdotool", "search", "--name", "^" + title + "$"}));
  for (std::string line; std::getline(out, line);)
    if (!line.empty()) ids.push_back(line);
  return ids;
}

std::optional<std::string> wait_for_window(const std::string& title, std::chrono::milliseconds timeout,
                                           bool only_visible) {
  std::optional<std::string> found;
  eventually(
      [&] {
        std::vector<std::string> argv{"xdotool", "search"};
        if (only_visible) argv.push_back("--onlyvisible");
        argv.insert(argv.end(), {"--name", "^" + title + "$"});
        std::istringstream out(run(argv));
        std::string line;
        if (std::getline(out, line) && !line.empty()) found = line;
        return found.has_value();
      },
      timeout);
  return found;
}

std::string xprop(const std::string& window, const std::string& property) {
  std::string out = run({"xprop", "-id", window, property});
  if (out.find("not found") != std::string::npos || out.find("no such atom") != std::string::npos) return "";
  return out;
}

std::string wm_state(const std::string& window) {
  std::string out = xprop(window, "WM_STATE");
  if (out.find("Normal") != std::string::npos) return "Normal";
  if (out.find("Iconic") != std::string::npos) return "Iconic";
  return "";
}

std::string wait_for_whole_lines(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  std::string text;
  // A missing file reads as "", which does not end in a newline, so the polling goes on.
  return eventually([&] { return (text = read_file(path)).ends_with('\n'); }, timeout) ? text : "";
}

std::optional<std::string> clipboard() {
  int status = -1;
  std::string text = run({"xclip", "-o", "-selection", "clipboard"}, &status);
  if (status != 0) return std::nullopt;
  return text;
}

}  // namespace testing_support
