#include "platform/updater/updater.hpp"

#include <charconv>
#include <new>

#include "platform/http/http.hpp"
#include "platform/updater/appimage_install.hpp"
#include "platform/updater/minisign.hpp"
#include "platform/updater/system_install.hpp"

namespace platform::updater {
namespace {

// No time-out: a slow link must not cut a large package short.
std::expected<std::shared_ptr<http::Client>, std::string> fresh_client() {
  return http::Client::create(http::ClientOptions{std::string(kUserAgent), {}, {}});
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

std::optional<std::uint64_t> content_length(const http::ResponseHead& head) {
  auto text = head.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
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
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return std::unexpected("an updater endpoint is not a string");
    updater.endpoints_.push_back(endpoint.get<std::string>());
  }

  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string())
    return std::unexpected("the updater settings have no public key");
  updater.pubkey_ = pubkey->get<std::string>();

  auto current = Version::parse(current_version);
  if (!current) return std::unexpected("the current version is invalid: " + current.error());
  updater.current_ = std::move(*current);
  updater.program_file_ = std::move(program_file);
  updater.kind_ = kind;
  return updater;
}

std::expected<std::optional<Update>, std::string> Updater::check() const {
  std::optional<std::string> remembered;
  for (const auto& endpoint : endpoints_) {
    auto client = fresh_client();
    if (!client) {
      remembered = client.error();
      continue;
    }
    auto response = (*client)->get(http::Request{endpoint, {{"Accept", "application/json"}}, std::nullopt});
    if (!response) {
      remembered = response.error();
      continue;
    }
    long status = response->head.status;
    if (status == 204) return std::nullopt;
    if (!is_success(status)) continue;

    auto document = json::Value::parse(response->body, nullptr, false);
    if (document.is_discarded()) return std::unexpected("the update feed at " + endpoint + " is not JSON");
    auto feed = read_feed_document(document);
    if (!feed) {
      remembered = feed.error();
      continue;
    }
    return offered_update(*feed, current_, kind_);
  }
  if (remembered) return std::unexpected(*remembered);
  return std::unexpected("no update feed answered");
}

std::expected<std::string, std::string> Updater::download_and_verify(const Update& update,
                                                                     const ChunkHandler& on_chunk,
                                                                     const FinishHandler& on_finish) const {
  auto client = fresh_client();
  if (!client) return std::unexpected(client.error());

  std::string package;
  std::optional<http::ResponseHead> refused;
  std::optional<std::uint64_t> announced;
  bool out_of_memory = false;
  http::Handlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (!is_success(head.status)) {
      refused = head;
      return false;
    }
    announced = content_length(head);
    // Room for the announced size up front, so the buffer is not copied while it grows. The size is only
    // a hint: a header that lies costs address space, not memory.
    if (announced) {
      try {
        package.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(*announced, std::uint64_t{1} << 32)));
      } catch (const std::exception&) {
      }
    }
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    // Nothing may be thrown through the transport library.
    try {
      package.append(chunk);
    } catch (const std::exception&) {
      out_of_memory = true;
      return false;
    }
    if (on_chunk) on_chunk(chunk.size(), announced);
    return true;
  };

  auto head = (*client)->get(
      http::Request{update.url, {{"Accept", "application/octet-stream"}}, std::nullopt}, handlers);
  if (!head) return std::unexpected(head.error());
  if (!refused && !is_success(head->status)) refused = *head;
  if (refused) {
    // A status line may come without its phrase; the message names one all the same.
    std::string reason = refused->reason;
    if (reason.empty()) reason = http::standard_reason_phrase(refused->status).value_or("");
    std::string message = "Download request failed with status: " + std::to_string(refused->status);
    if (!reason.empty()) message += " " + reason;
    return std::unexpected(message);
  }
  if (out_of_memory) return std::unexpected("the package does not fit in memory");
  if (on_finish) on_finish();

  if (auto verified = verify_package(package, pubkey_, update.signature, update.version); !verified)
    return std::unexpected(verified.error());
  return package;
}

std::expected<void, std::string> Updater::install(std::string_view package) const {
  switch (kind_) {
    case PackageKind::deb:
    case PackageKind::rpm:
      return install_system_package(package, kind_);
    case PackageKind::appimage:
    case PackageKind::none:
      break;
  }
  return install_appimage(package, program_file_);
}

}  // namespace platform::updater
