#include "platform/updater/system_install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/updater/private_dir.hpp"
#include "platform/updater/process.hpp"

namespace platform::updater {
namespace {

constexpr std::string_view kPrompt = "Enter your password to install the update:";

// Wipes a secret when it goes out of scope, so it does not linger in freed memory.
struct Secret {
  std::string text;
  ~Secret() { sodium_memzero(text.data(), text.size()); }
};

bool is_deb(std::string_view p) {
  return p.starts_with(std::string_view("!<arch>\ndebian-binary"));
}

bool is_rpm(std::string_view p) {
  return p.size() > 96 && p.starts_with(std::string_view("\xED\xAB\xEE\xDB"));
}

// The package's first bytes, enough to tell its format, and whether it is longer than that.
std::string package_head(int fd) {
  std::string head(97, '\0');
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

std::expected<void, std::string> copy_package(int from, const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string error = std::string("cannot read the package: ") + std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    std::string_view bytes(buffer.data(), static_cast<std::size_t>(n));
    while (!bytes.empty()) {
      ssize_t w = ::write(fd, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        std::string error = "cannot write " + path.string() + ": " + std::strerror(errno);
        ::close(fd);
        return std::unexpected(error);
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  if (::close(fd) != 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  return {};
}

// Fills `line` with the password and its line feed, as sudo reads it. False when the user cancels or no
// prompt can be shown. A prompt that cannot be started gives way to the next one; one that was shown and
// refused is the user's answer.
bool ask_password(Secret& line) {
  const std::vector<std::vector<std::string>> prompts = {
      {"zenity", "--password", "--title=Authentication Required", "--text=" + std::string(kPrompt)},
      {"kdialog", "--password", std::string(kPrompt)},
  };
  for (const auto& argv : prompts) {
    auto answer = run_process(argv, std::nullopt, true);
    if (!answer) continue;
    line.text = std::move(answer->output);
    if (answer->exit_status != 0) return false;
    if (line.text.empty() || line.text.back() != '\n') line.text += '\n';
    return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> install_system_package(const std::filesystem::path& package_file,
                                                        PackageKind kind) {
  int in = ::open(package_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("cannot read the package: " + std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  const std::string package = package_head(in);

  std::string_view extension;
  std::vector<std::string> command;
  if (kind == PackageKind::deb) {
    if (!is_deb(package)) return std::unexpected("the update is not a Debian package");
    extension = "deb";
    command = {"dpkg", "-i"};
  } else if (kind == PackageKind::rpm) {
    if (!is_rpm(package)) return std::unexpected("the update is not an RPM package");
    extension = "rpm";
    command = {"rpm", "-U"};
  } else {
    return std::unexpected("not a system package kind");
  }

  auto dir = make_private_dir(private_dir_candidates({}), std::nullopt);
  if (!dir) return std::unexpected(dir.error());
  auto file = dir->path() / ("package." + std::string(extension));
  if (auto ok = copy_package(in, file); !ok) return ok;
  command.push_back(file.string());

  std::vector<std::string> elevated{"pkexec"};
  elevated.insert(elevated.end(), command.begin(), command.end());
  if (auto done = run_process(elevated, std::nullopt, false); done && done->exit_status == 0) return {};

  Secret input;
  if (!ask_password(input)) return std::unexpected("the password prompt was cancelled");

  std::vector<std::string> with_sudo{"sudo", "-S"};
  with_sudo.insert(with_sudo.end(), command.begin(), command.end());
  auto done = run_process(with_sudo, input.text, false);
  if (!done) return std::unexpected(done.error());
  if (done->exit_status != 0)
    return std::unexpected(command[0] + " failed with status " + std::to_string(done->exit_status));
  return {};
}

}  // namespace platform::updater
