#include "store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"
#include "store/app_dirs.hpp"

namespace velk_ithra_lib::settings {
namespace {

namespace fs = std::filesystem;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error close gives, which on some file systems is the first sign of a
  // failed write.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::optional<std::string> read_whole_file(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  const std::size_t expected_size =
      ::fstat(file.get(), &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // One byte beyond the expected size, so that a file read whole ends with a read of nothing without
  // growing the buffer; a file that grew meanwhile is still read to its end.
  std::size_t capacity = expected_size + 1;
  std::string text;
  enum { more, done, failed } state = more;
  while (state == more) {
    const std::size_t kept = text.size();
    text.resize_and_overwrite(capacity, [&](char* data, std::size_t) {
      std::size_t used = kept;
      while (used < capacity) {
        const ssize_t n = ::read(file.get(), data + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          state = n == 0 ? done : failed;
          break;
        }
        used += static_cast<std::size_t>(n);
      }
      return used;
    });
    capacity *= 2;
  }
  if (state == failed) return std::nullopt;
  return text;
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A symbolic link left at the sibling's name is replaced rather than written through: writing through it
// would change the file it points to and then move the link itself over the target.
int open_temp(const fs::path& temp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ELOOP && ::unlink(temp.c_str()) == 0) fd = ::open(temp.c_str(), kFlags, 0666);
  return fd;
}

std::expected<void, std::string> write_encoded(const fs::path& path,
                                               const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(text.error());
  return write_atomically(path, *text);
}

}  // namespace

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

fs::path temp_sibling(const fs::path& path) {
  std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    name += ".json.tmp";
  } else {
    name.replace(dot + 1, std::string::npos, "json.tmp");
  }
  return path.parent_path() / name;
}

std::expected<fs::path, std::string> settings_path() {
  auto dir = app_config_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / "settings.json";
}

std::optional<Json> read_json_file(const fs::path& path) {
  try {
    auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    auto value = platform::json::parse(*text);
    if (!value) return std::nullopt;
    return Json{std::move(*value)};
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory for a huge file: as unreadable
  }
}

std::expected<void, std::string> write_json_file(const fs::path& path, const Json& document) {
  try {
    return write_encoded(path, platform::json::to_compact(document.value));
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<void, std::string> write_pretty_json(const fs::path& path, const Json& document) {
  try {
    return write_encoded(path, platform::json::to_pretty(document.value));
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

namespace {

// Never destroyed: a blocking thread may still be inside a write while the process runs its exit.
struct LockTable {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<std::mutex>> locks;
};

std::unique_lock<std::mutex> lock_path(const fs::path& path) {
  static LockTable* const table = new LockTable;
  std::mutex* m;
  {
    std::lock_guard guard(table->mutex);
    auto& slot = table->locks[fs::absolute(path).lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

}  // namespace

std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
  }
  const fs::path temp = temp_sibling(path);
  // Saves of one file share its sibling: two at once (two quick catalogue saves) would write into each other's
  // temporary file and could rename a mix of both. One at a time per path keeps every result whole.
  auto guard = lock_path(path);
  FileDescriptor file(open_temp(temp));
  if (file.get() < 0) return std::unexpected(os_error_text(errno));

  // The data is flushed before the rename: without it a crash soon after a save can leave the renamed
  // target empty on disk, losing the previous document as well as the new one.
  int failure = 0;
  if (auto written = write_all(file.get(), bytes); !written) {
    failure = written.error();
  } else if (::fsync(file.get()) != 0) {
    failure = errno;
  }
  if (const int closed = file.close(); failure == 0) failure = closed;
  if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    // A partial sibling is of no use to anyone and may hold the space a full disk needs back.
    ::unlink(temp.c_str());
    return std::unexpected(os_error_text(failure));
  }
  return {};
}

}  // namespace velk_ithra_lib::settings
