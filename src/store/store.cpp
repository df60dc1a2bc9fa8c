#include "store/store.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/base/file.hpp"
#include "platform/base/os_error.hpp"
#include "platform/json/writer.hpp"
#include "store/app_dirs.hpp"

namespace velk_ithra_lib::store {
namespace {

namespace fs = std::filesystem;
using platform::base::os_error_text;

}  // namespace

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
    auto text = platform::base::read_file(path);
    if (!text) return std::nullopt;
    auto document = Json::parse(*text);
    if (!document) return std::nullopt;
    return std::move(*document);
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory for a huge file: as unreadable
  }
}

std::expected<void, std::string> write_json_file(const fs::path& path, const Json& document) {
  try {
    return write_atomically(path, document.text());
  } catch (const std::exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<void, std::string> write_pretty_json(const fs::path& path, const Json& document) {
  try {
    return write_atomically(path, platform::json::pretty_from_compact(document.text()));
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
  // Saves of one file share its sibling: two at once (two quick catalogue saves) would write into each
  // other's temporary file and could rename a mix of both. One at a time per path keeps every result whole.
  auto guard = lock_path(path);
  if (auto replaced = platform::base::replace_file(path, temp, bytes, 0666); !replaced)
    return std::unexpected(os_error_text(replaced.error()));
  return {};
}

}  // namespace velk_ithra_lib::store
