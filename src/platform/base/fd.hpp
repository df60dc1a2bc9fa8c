#pragma once
// File descriptors: an owning handle and a write that finishes what it starts.
#include <expected>
#include <string_view>
#include <utility>

namespace platform::base {

// A file descriptor closed when it goes out of scope; -1 holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, ignoring what close says.
  void reset();
  // Closes now and gives close's error number (0 when it succeeds): on some file systems a failed close is
  // the first sign of a failed write.
  int close();

 private:
  int fd_ = -1;
};

// Writes every byte, resuming after interruptions and short writes. The error is errno's value.
std::expected<void, int> write_all(int fd, std::string_view bytes);

}  // namespace platform::base
