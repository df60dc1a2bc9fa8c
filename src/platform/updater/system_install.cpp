/*
 * Looks at the first bytes of a package file, copies the file into a private directory and runs
 * dpkg or rpm on the copy with raised rights. One descriptor serves both the format check and the
 * copy, so the two read the same open file even if its path is replaced meanwhile. The command is
 * built once and put behind pkexec first, then behind sudo if that attempt does not end with
 * status 0.
 */
#include "platform/updater/system_install.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/base/fd.hpp"
#include "platform/base/os_error.hpp"
#include "platform/updater/private_dir.hpp"
#include "platform/updater/process.hpp"

namespace platform::updater {
namespace {

using base::errno_text;
using base::Fd;

constexpr std::string_view kPrompt = "Enter your password to install the update:";

// Wipes a secret when it goes out of scope, so it does not linger in freed memory.
struct Secret {
  std::string text;
  // A plain memset right before the memory is freed may be optimized away; sodium_memzero is not.
  ~Secret() { sodium_memzero(text.data(), text.size()); }
};

bool is_deb(std::string_view p) {
  // Both the ar signature and the start of the first member's name must match, so another ar
  // archive, such as a static library, is refused. A head shorter than these 21 bytes fails as
  // well.
  return p.starts_with(std::string_view("!<arch>\ndebian-binary"));
}

bool is_rpm(std::string_view p) {
  return p.size() > 96 && p.starts_with(std::string_view("\xED\xAB\xEE\xDB"));
}

// The package's first bytes, enough to tell its format, and whether it is longer than that.
std::string package_head(int fd) {
  // One byte more than the 96 that is_rpm wants exceeded: a 96-byte file gives a head of 96 and is
  // refused, a longer one gives 97 and goes on to the signature test.
  std::string head(97, '\0');
  // pread leaves the descriptor's offset at 0; copy_package reads from the current offset and
  // would otherwise miss the start of the package.
  ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  // A failed read gives an empty head, which neither format check accepts.
  head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return head;
}

std::expected<void, std::string> copy_package(int from, const std::filesystem::path& path) {
  // O_EXCL makes the call fail if the name already exists, even as a symbolic link, so the copy is
  // always a new file.
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(errno_text("cannot create " + path.string()));
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("cannot read the package"));
    if (n == 0) break;
    if (auto written =
            base::write_all(file.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written)
      return std::unexpected(errno_text("cannot write " + path.string(), written.error()));
  }
  // Some file systems report a failed write only at close, so the copy counts as complete only
  // once this gives 0.
  if (const int closed = file.close(); closed != 0)
    return std::unexpected(errno_text("cannot write " + path.string(), closed));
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
    // An empty answer with status 0 becomes a lone line feed, so sudo still gets a whole line.
    if (line.text.empty() || line.text.back() != '\n') line.text += '\n';
    return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> install_system_package(const std::filesystem::path& package_file,
                                                        PackageKind kind,
                                                        const std::filesystem::path& program_file) {
  Fd in(::open(package_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(errno_text("cannot read the package"));
  const std::string package = package_head(in.get());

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

  // Held until the function returns, so the directory outlasts both attempts to install from it.
  auto dir = make_private_dir(private_dir_candidates(program_file), std::nullopt);
  if (!dir) return std::unexpected(dir.error());
  auto file = dir->path() / ("package." + std::string(extension));
  if (auto ok = copy_package(in.get(), file); !ok) return ok;
  command.push_back(file.string());

  std::vector<std::string> elevated{"pkexec"};
  elevated.insert(elevated.end(), command.begin(), command.end());
  // A pkexec that cannot start, a refused authorization and a failing package tool are not told
  // apart: each leads on to the password prompt.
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
