#include "platform/updater/appimage_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/os_error.hpp"
#include "platform/updater/private_dir.hpp"

namespace platform::updater {
namespace {

using base::errno_text;
using base::Fd;

bool is_gzip(int fd) {
  unsigned char magic[3];
  return ::pread(fd, magic, sizeof magic, 0) == 3 && magic[0] == 0x1f && magic[1] == 0x8b && magic[2] == 0x08;
}

// The entry's name only chooses which entry to take; it never becomes a path we write to.
bool is_appimage_entry(archive_entry* entry) {
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) return false;
  const char* path = archive_entry_pathname(entry);
  if (!path) return false;
  std::string_view name(path);
  name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  constexpr std::string_view kExtension = ".AppImage";
  return name.size() > kExtension.size() && name.ends_with(kExtension);
}

// Creates the target afresh (it was moved aside, so it must not exist) and fills it with `fill(fd)`.
// A partial file is removed on failure.
template <class Fill>
std::expected<void, std::string> create_target(const std::filesystem::path& target, Fill fill) {
  Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno_text("cannot create " + target.string()));
  std::expected<void, std::string> result = fill(file.get());
  if (result && ::fsync(file.get()) != 0)
    result = std::unexpected(errno_text("cannot write " + target.string()));
  if (const int closed = file.close(); closed != 0 && result)
    result = std::unexpected(errno_text("cannot write " + target.string(), closed));
  if (!result) ::unlink(target.c_str());
  return result;
}

std::expected<void, std::string> copy_file(int from, int to, const std::filesystem::path& target) {
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("cannot read the package"));
    if (n == 0) return {};
    if (auto written = base::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return std::unexpected(errno_text("cannot write " + target.string(), written.error()));
  }
}

std::expected<void, std::string> unpack_appimage(int package, const std::filesystem::path& target,
                                                 mode_t mode) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) return std::unexpected("cannot read the package");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, package, 1 << 16) != ARCHIVE_OK)
    return std::unexpected(std::string("cannot read the package: ") + archive_error_string(a));
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return std::unexpected("the package holds no AppImage");
    if (status < ARCHIVE_WARN)
      return std::unexpected(std::string("cannot read the package: ") + archive_error_string(a));
    if (!is_appimage_entry(entry)) continue;
    // The entry's own mode is the packer's accident (0644 would leave nothing to start, 0777 a program
    // anyone may rewrite): the program keeps the bits it had.
    return create_target(target, [&](int fd) -> std::expected<void, std::string> {
      if (archive_read_data_into_fd(a, fd) != ARCHIVE_OK)
        return std::unexpected(std::string("cannot unpack the AppImage: ") + archive_error_string(a));
      if (::fchmod(fd, mode) != 0)
        return std::unexpected(errno_text("cannot set the mode of " + target.string()));
      return {};
    });
  }
}

}  // namespace

std::expected<void, std::string> install_appimage(const std::filesystem::path& package,
                                                  const std::filesystem::path& program_file) {
  // Through a symbolic link the update lands on the file the link leads to; replacing the link itself
  // would leave the real file old and turn the link into a copy.
  std::error_code ec;
  auto target = std::filesystem::canonical(program_file, ec);
  if (ec)
    return std::unexpected("cannot read the metadata of " + program_file.string() + ": " + ec.message());
  struct stat file_info;
  if (::stat(target.c_str(), &file_info) != 0)
    return std::unexpected(errno_text("cannot read the metadata of " + target.string()));
  if (!S_ISREG(file_info.st_mode)) return std::unexpected(target.string() + " is not a regular file");
  // Permission bits only: a set-id bit on a file the user can replace is nobody's intent.
  const mode_t mode = file_info.st_mode & 0777;

  Fd in(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(errno_text("cannot read the package " + package.string()));
  const bool gzip = is_gzip(in.get());

  auto dir = make_private_dir(private_dir_candidates(target), file_info.st_dev);
  if (!dir) return std::unexpected(dir.error());

  auto aside = dir->path() / "current_app.AppImage";
  if (::rename(target.c_str(), aside.c_str()) != 0)
    return std::unexpected(errno_text("cannot move " + target.string() + " aside"));

  auto written = gzip ? unpack_appimage(in.get(), target, mode)
                      : create_target(target, [&](int fd) -> std::expected<void, std::string> {
                          if (auto copied = copy_file(in.get(), fd, target); !copied) return copied;
                          if (::fchmod(fd, mode) != 0)
                            return std::unexpected(errno_text("cannot set the mode of " + target.string()));
                          return {};
                        });
  if (!written) {
    if (::rename(aside.c_str(), target.c_str()) != 0)
      return std::unexpected(written.error() +
                             errno_text("; and the old program file could not be put back"));
    return std::unexpected(written.error());
  }
  return {};
}

}  // namespace platform::updater
