#pragma once
// A write held half-way: a pipe in place of the file a save writes, its reading end open from the start, so
// that the save opens it at once, fills the pipe and then waits there until the test drains it. For holding a
// save of more than the pipe's 64 KB at a known point.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

namespace testing_support {

class HeldWrite {
 public:
  explicit HeldWrite(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    if (::mkfifo(path_.c_str(), 0600) == 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~HeldWrite() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  bool made() const { return fd_ >= 0; }
  // Waits until the save has begun to write.
  bool begun(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    pollfd fd{fd_, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(timeout.count())) == 1 && (fd.revents & POLLIN);
  }
  // Lets the save go on, and gives what it wrote once it has closed the file.
  std::string drain(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::string text;
    char buffer[65536];
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;  // the writer has closed its end
      } else if (errno == EAGAIN) {
        pollfd fd{fd_, POLLIN, 0};
        ::poll(&fd, 1, 100);
      } else if (errno != EINTR) {
        break;
      }
    }
    return text;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace testing_support
