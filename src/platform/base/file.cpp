#include "platform/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/fd.hpp"

namespace platform::base {
namespace {

// A symbolic link left at the temporary name is replaced rather than written through: writing through it
// would change the file it points to and then move the link itself over the target.
Fd open_temp(const std::filesystem::path& temp, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), kFlags, mode);
  if (fd < 0 && errno == ELOOP && ::unlink(temp.c_str()) == 0) fd = ::open(temp.c_str(), kFlags, mode);
  return Fd(fd);
}

// Makes a finished rename survive a crash. Its failure is not the write's: the file is already replaced.
void flush_directory(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  Fd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
}

}  // namespace

std::expected<std::string, int> read_all(int fd) {
  struct stat info {};
  const std::size_t expected_size =
      ::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // One byte beyond the expected size, so that a file read whole ends with a read of nothing without
  // growing the buffer; a file that grew meanwhile is still read to its end.
  std::size_t capacity = expected_size + 1;
  std::string text;
  int failure = 0;
  bool more = true;
  while (more) {
    const std::size_t kept = text.size();
    text.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
      std::size_t used = kept;
      while (used < capacity) {
        const ssize_t n = ::read(fd, data + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) failure = errno;
          more = false;
          break;
        }
        used += static_cast<std::size_t>(n);
      }
      return used;
    });
    capacity *= 2;
  }
  if (failure != 0) return std::unexpected(failure);
  return text;
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(errno);
  return read_all(file.get());
}

std::expected<std::optional<std::string>, int> read_file_if_present(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error() == ENOENT) return std::optional<std::string>();
  return std::unexpected(text.error());
}

std::expected<void, int> write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file) return std::unexpected(errno);
  if (auto written = write_all(file.get(), bytes); !written) return written;
  if (const int closed = file.close(); closed != 0) return std::unexpected(closed);
  return {};
}

std::expected<void, int> replace_file(const std::filesystem::path& path, const std::filesystem::path& temp,
                                      std::string_view bytes, mode_t mode) {
  Fd file = open_temp(temp, mode);
  if (!file) return std::unexpected(errno);

  // The data is flushed before the rename: without it a crash soon after can leave the renamed target empty
  // on disk, losing the previous content as well as the new one.
  int failure = 0;
  if (auto written = write_all(file.get(), bytes); !written) {
    failure = written.error();
  } else if (::fsync(file.get()) != 0) {
    failure = errno;
  }
  if (const int closed = file.close(); failure == 0) failure = closed;
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    // A partial temporary file is of no use to anyone and may hold the space a full disk needs back.
    ::unlink(temp.c_str());
    return std::unexpected(failure);
  }
  flush_directory(path);
  return {};
}

}  // namespace platform::base
