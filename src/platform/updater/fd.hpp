#pragma once
// The two small pieces the installers and the download share for their file work.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::updater {

// "what: the system's text for errno".
inline std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// A file descriptor closed when it goes out of scope.
struct Fd {
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace platform::updater
