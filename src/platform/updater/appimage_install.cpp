#include "platform/updater/appimage_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/updater/private_dir.hpp"

namespace platform::updater {
namespace {

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool is_gzip(std::string_view package) {
  return package.size() >= 3 && static_cast<unsigned char>(package[0]) == 0x1f &&
         static_cast<unsigned char>(package[1]) == 0x8b && static_cast<unsigned char>(package[2]) == 0x08;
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
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text("cannot create " + target.string()));
  std::expected<void, std::string> result = fill(fd);
  if (result && ::fsync(fd) != 0) result = std::unexpected(errno_text("cannot write " + target.string()));
  if (::close(fd) != 0 && result) result = std::unexpected(errno_text("cannot write " + target.string()));
  if (!result) ::unlink(target.c_str());
  return result;
}

std::expected<void, std::string> write_bytes(int fd, std::string_view bytes, mode_t mode,
                                             const std::filesystem::path& target) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("cannot write " + target.string()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(fd, mode) != 0)
    return std::unexpected(errno_text("cannot set the mode of " + target.string()));
  return {};
}

std::expected<void, std::string> unpack_appimage(std::string_view package,
                                                 const std::filesystem::path& target) {
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
  if (!reader) return std::unexpected("cannot read the package");
  archive* a = reader.get();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK)
    return std::unexpected(std::string("cannot read the package: ") + archive_error_string(a));
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return std::unexpected("the package holds no AppImage");
    if (status < ARCHIVE_WARN)
      return std::unexpected(std::string("cannot read the package: ") + archive_error_string(a));
    if (!is_appimage_entry(entry)) continue;
    mode_t mode = archive_entry_perm(entry) & 0777;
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

std::expected<void, std::string> install_appimage(std::string_view package,
                                                  const std::filesystem::path& target) {
  struct stat entry_info, file_info;
  if (::lstat(target.c_str(), &entry_info) != 0 || ::stat(target.c_str(), &file_info) != 0)
    return std::unexpected(errno_text("cannot read the metadata of " + target.string()));

  auto dir = make_private_dir(private_dir_candidates(target), entry_info.st_dev);
  if (!dir) return std::unexpected(dir.error());

  auto aside = dir->path() / "current_app.AppImage";
  if (::rename(target.c_str(), aside.c_str()) != 0)
    return std::unexpected(errno_text("cannot move " + target.string() + " aside"));

  auto written = is_gzip(package) ? unpack_appimage(package, target) : create_target(target, [&](int fd) {
    return write_bytes(fd, package, file_info.st_mode & 0777, target);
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
