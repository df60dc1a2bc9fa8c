/*
 * Starts a child program, optionally feeds its standard input and collects its standard output,
 * then waits for it to end. run_process sets up the channels first, records in SpawnActions how
 * the child should attach them, and closes its own copies of the child's ends once the child runs.
 * Descriptors are close-on-exec, so the child keeps just the ones duplicated onto its standard
 * streams.
 */
#include "platform/updater/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/base/fd.hpp"
#include "platform/base/os_error.hpp"

extern char** environ;

namespace platform::updater {
namespace {

using base::errno_text;
using base::Fd;

// Ties the action list to a scope, so that every early return in run_process releases it.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Keeps our ends of the channels off 0-2, where the dup2 in the child would be a no-op and leave the
// close-on-exec flag set.
Fd above_stdio(int fd) {
  if (fd > STDERR_FILENO) return Fd(fd);
  // Takes the lowest free descriptor from 3 up: 1 becomes 3 if that is free.
  Fd moved(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
  ::close(fd);
  return moved;
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      std::optional<std::string_view> input,
                                                      bool capture_output) {
  if (argv.empty()) return std::unexpected("no program to run");
  SpawnActions actions;

  // A socket rather than a pipe for the input: a child that exits early must not kill us with SIGPIPE.
  Fd input_parent, input_child;
  if (input) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return std::unexpected(errno_text("cannot make a channel"));
    input_parent = Fd(sv[0]);
    input_child = above_stdio(sv[1]);
    if (input_child.get() < 0) return std::unexpected(errno_text("cannot make a channel"));
    // The duplicate made by dup2 does not carry close-on-exec, so it survives into the program
    // while the original closes.
    posix_spawn_file_actions_adddup2(actions.get(), input_child.get(), STDIN_FILENO);
  }
  Fd output_parent, output_child;
  if (capture_output) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_text("cannot make a channel"));
    output_parent = Fd(p[0]);
    output_child = above_stdio(p[1]);
    if (output_child.get() < 0) return std::unexpected(errno_text("cannot make a channel"));
    posix_spawn_file_actions_adddup2(actions.get(), output_child.get(), STDOUT_FILENO);
  }

  std::vector<char*> args;
  // The pointers borrow the strings in `argv`, which stay alive throughout the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid;
  int err = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  // posix_spawnp returns the error number instead of setting errno, so it is passed on explicitly.
  if (err != 0) return std::unexpected(errno_text("cannot start " + argv[0], err));
  // Our copies must go: while we held the write end of the output pipe, the read loop below would
  // never see end-of-file.
  input_child.reset();
  output_child.reset();

  if (input) {
    std::string_view rest = *input;
    while (!rest.empty()) {
      ssize_t n = ::send(input_parent.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the child stopped reading; its exit status tells the rest
      // A send may take only part of the data; the loop goes on with the remainder.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing our end is what gives the child end-of-file on its input.
    input_parent.reset();
  }

  ProcessResult result;
  if (capture_output) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(output_parent.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
    output_parent.reset();
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text("cannot wait for " + argv[0]));
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace platform::updater
