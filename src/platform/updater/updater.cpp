/*
 * Builds a fixed Updater from the settings, then serves three separate steps: asking the endpoints
 * for a newer version, streaming its package to a verified file, and handing that file to the
 * matching installer. The caller carries the Update from the first step to the second and the
 * package path from the second to the third. Each step does its work inside guarded. The HTTP
 * handlers note why they stopped a transfer in local variables, which are read once get has
 * returned.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "platform/base/fd.hpp"
#include "platform/base/os_error.hpp"
#include "platform/http/http.hpp"
#include "platform/json/reader.hpp"
#include "platform/updater/appimage_install.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/system_install.hpp"

namespace platform::updater {
namespace {

using base::errno_text;
using base::Fd;

// No time-out: a slow link must not cut a large package short.
std::expected<std::shared_ptr<http::Client>, std::string> fresh_client() {
  return http::Client::create(http::ClientOptions{std::string(kUserAgent), {}, {}});
}

// 204 counts as a success here, so check_endpoints has to treat it separately.
bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// The package waits for its install on the program file's file system where it can: a system temporary
// directory in memory would hold the whole package in RAM all the same.
std::expected<PrivateDir, std::string> package_dir(const std::filesystem::path& program_file) {
  auto candidates = private_dir_candidates(program_file);
  struct stat info;
  // The first try passes the program file's device number to ask for a directory on that file
  // system. With an empty path, a failed stat or no such directory, the second try drops that
  // condition.
  if (!program_file.empty() && ::stat(program_file.c_str(), &info) == 0) {
    if (auto dir = make_private_dir(candidates, info.st_dev)) return dir;
  }
  return make_private_dir(candidates, std::nullopt);
}

// The service's calls give errors, never exceptions: running out of memory in the middle of an update is
// that update's failure, not the program's end.
template <class F>
auto guarded(F&& body) -> std::invoke_result_t<F> {
  // The body must return a std::expected with a string as its error, since both handlers turn the
  // exception into that same type.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<Updater, std::string> Updater::prepare(const json::Value& settings,
                                                     std::string_view current_version,
                                                     std::filesystem::path program_file, PackageKind kind) {
  if (!settings.is_object()) return std::unexpected("the updater settings are not an object");
  Updater updater;

  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return std::unexpected("the updater settings name no endpoints");
  // The order of the settings is kept, as check_endpoints tries them in turn. A single entry that
  // is not a string rejects the whole list.
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return std::unexpected("an updater endpoint is not a string");
    updater.endpoints_.push_back(endpoint.get<std::string>());
  }

  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return std::unexpected("the updater settings have no public key");
  // Kept as text and not decoded here; its first use is in verify_package_file, after a download.
  updater.pubkey_ = pubkey->get<std::string>();

  // The strict grammar applies and no prefix is dropped first: "2.8.0" is accepted, while "v2.8.0"
  // makes prepare fail.
  auto current = Version::parse(current_version);
  if (!current) return std::unexpected("the current version is invalid: " + current.error());
  updater.current_ = std::move(*current);
  updater.program_file_ = std::move(program_file);
  updater.kind_ = kind;
  return updater;
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  return guarded([&] { return check_endpoints(); });
}

std::expected<std::optional<Update>, std::string> Updater::check_endpoints() const {
  // The latest connection or feed-reading error. It is reported only if no later endpoint settles
  // the check.
  std::optional<std::string> remembered;
  for (const auto& endpoint : endpoints_) {
    auto client = fresh_client();
    if (!client) {
      remembered = client.error();
      continue;
    }
    std::string body;
    bool too_large = false;
    http::Handlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
      if (!is_success(head.status) || head.status == 204) return false;  // the body is not read
      // An announced length can end the transfer before any of the body arrives; a feed without
      // one is still bounded by on_body.
      if (auto announced = head.content_length(); announced && *announced > kMaxFeedSize) {
        too_large = true;
        return false;
      }
      return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
      // The body never grows past kMaxFeedSize, so the subtraction cannot wrap, whereas adding the
      // sizes first could. With 1,048,000 of 1,048,576 bytes held, 576 remain: a chunk of 576 is
      // taken, one of 577 is refused.
      if (chunk.size() > kMaxFeedSize - body.size()) {
        too_large = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    auto head =
        (*client)->get(http::Request{endpoint, {{"Accept", "application/json"}}, std::nullopt}, handlers);
    if (!head) {
      remembered = head.error();
      continue;
    }
    long status = head->status;
    // No content is a full answer, meaning no update, so the remaining endpoints are not asked.
    if (status == 204) return std::nullopt;
    // Other failure statuses leave remembered as it is; if every endpoint answers this way, the
    // closing "no update feed answered" is returned.
    if (!is_success(status)) continue;
    // Tested before parsing, because the body is cut short or empty in this case. An oversized
    // feed ends the check, as does one that is not JSON; neither falls back to the next endpoint.
    if (too_large)
      return std::unexpected("the update feed at " + endpoint + " is larger than " +
                             std::to_string(kMaxFeedSize) + " bytes");

    auto document = json::parse(body);
    if (!document)
      return std::unexpected("the update feed at " + endpoint + " is not JSON: " + document.error());
    auto feed = read_feed_document(*document);
    if (!feed) {
      remembered = feed.error();
      continue;
    }
    // The first feed that can be read decides, even when it offers nothing newer.
    return offered_update(*feed, current_, kind_);
  }
  if (remembered) return std::unexpected(*remembered);
  return std::unexpected("no update feed answered");
}

std::expected<DownloadedPackage, std::string> Updater::download_and_verify(
    const Update& update, const ChunkHandler& on_chunk, const FinishHandler& on_finish) const {
  return guarded([&] { return download(update, on_chunk, on_finish); });
}

std::expected<DownloadedPackage, std::string> Updater::download(const Update& update,
                                                                const ChunkHandler& on_chunk,
                                                                const FinishHandler& on_finish) const {
  auto client = fresh_client();
  if (!client) return std::unexpected(client.error());

  // Declared before out, so on an early return the file is closed before the directory object is
  // destroyed.
  auto dir = package_dir(program_file_);
  if (!dir) return std::unexpected(dir.error());
  auto file = dir->path() / "package";
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(errno_text("cannot create " + file.string()));

  // These three are filled in by the handlers and stay empty if nothing went wrong or no length
  // was announced.
  std::optional<http::ResponseHead> refused;
  std::optional<std::uint64_t> announced;
  std::optional<std::string> write_error;
  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (!is_success(head.status)) {
      refused = head;
      return false;
    }
    announced = head.content_length();
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    if (auto written = base::write_all(out.get(), chunk); !written) {
      write_error = errno_text("cannot write " + file.string(), written.error());
      return false;
    }
    // Reported only after the chunk is written, so progress never runs ahead of the file.
    if (on_chunk) on_chunk(chunk.size(), announced);
    return true;
  };

  auto head = (*client)->get(
      http::Request{update.url, {{"Accept", "application/octet-stream"}}, std::nullopt}, handlers);
  if (!head) return std::unexpected(head.error());
  // Covers a failure status in the returned head that on_head did not record.
  if (!refused && !is_success(head->status)) refused = *head;
  if (refused) {
    // A status line may come without its phrase; the message names one all the same.
    std::string reason = refused->reason;
    if (reason.empty()) reason = http::standard_reason_phrase(refused->status).value_or("");
    std::string message = "Download request failed with status: " + std::to_string(refused->status);
    if (!reason.empty()) message += " " + reason;
    return std::unexpected(message);
  }
  if (write_error) return std::unexpected(*write_error);
  // Closed before verification, which opens the file by its path, and checked because a write
  // error may surface only here.
  if (const int closed = out.close(); closed != 0)
    return std::unexpected(errno_text("cannot write " + file.string(), closed));
  // Marks the end of the transfer, not success: verification comes next and can still fail.
  if (on_finish) on_finish();

  // The version from the feed is passed along with the signature, so the check covers the offered
  // version as well as the file.
  if (auto verified = verify_package_file(file, pubkey_, update.signature, update.version); !verified)
    return std::unexpected(verified.error());
  // The directory moves out together with the path, because the file lies inside it; the caller
  // must keep both until install returns.
  return DownloadedPackage{std::move(*dir), std::move(file)};
}

std::expected<void, std::string> Updater::install(const std::filesystem::path& package) const {
  // The return type is spelled out because guarded takes its own result type from this lambda.
  return guarded([&]() -> std::expected<void, std::string> {
    switch (kind_) {
      case PackageKind::deb:
      case PackageKind::rpm:
        return install_system_package(package, kind_, program_file_);
      case PackageKind::appimage:
      case PackageKind::none:
        break;
    }
    // Reached for appimage and also for none, so a build that records no package kind takes the
    // AppImage path.
    return install_appimage(package, program_file_);
  });
}

}  // namespace platform::updater
