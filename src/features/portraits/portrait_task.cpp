#include "features/portraits/portrait_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <variant>

#include "platform/runtime/runtime.hpp"
#include "features/portraits/portrait_fetch.hpp"

namespace velk_ithra_lib::portraits {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCacheHeader = "public, max-age=31536000, immutable";

std::atomic<std::uint64_t> store_counter{0};

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Creates or truncates the file and writes the bytes. `durable` also flushes them to the disk, so that a
// file renamed into place after a crash is never found empty.
bool write_whole_file(const fs::path& path, std::string_view bytes, bool durable) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  if (ok && durable && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Stores through a temporary file renamed over the portrait file, so a reader sees all of it or none.
// Nothing here changes the answer.
void store_image(const fs::path& cache_dir, const std::string& id, const std::string& bytes) {
  const std::uint64_t number = store_counter.fetch_add(1);
  const fs::path temporary =
      cache_dir / (id + "." + std::to_string(::getpid()) + "-" + std::to_string(number) + ".tmp");
  const fs::path portrait = cache_dir / (id + ".png");
  std::error_code ec;
  if (!write_whole_file(temporary, bytes, true) || (fs::rename(temporary, portrait, ec), ec))
    fs::remove(temporary, ec);
}

// Runs `step` so that `respond` is called exactly once, also when something under the step throws.
void answer_once(const Responder& respond, const std::function<void(const Responder&)>& step) {
  bool answered = false;
  Responder once = [&](PortraitResponse response) {
    answered = true;
    respond(std::move(response));
  };
  try {
    step(once);
  } catch (...) {
    if (!answered) respond(portrait_response(502, {}, false));
  }
}

}  // namespace

std::optional<std::string> parse_portrait_path(std::string_view path) {
  path = path.substr(0, path.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with(".png")) path.remove_suffix(4);
  if (path.empty() || path.size() > 9) return std::nullopt;
  for (char c : path) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(path);
}

PortraitResponse portrait_response(std::uint16_t status, std::string body, bool cacheable) {
  PortraitResponse response;
  response.status = status;
  if (status == 200) response.headers.emplace_back("Content-Type", "image/png");
  if (cacheable) response.headers.emplace_back("Cache-Control", std::string(kCacheHeader));
  response.body = std::move(body);
  return response;
}

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::optional<PortraitResponse> answer_from_cache(const fs::path& cache_dir, const std::string& id) {
  if (auto cached = read_whole_file(cache_dir / (id + ".png")))
    return portrait_response(200, std::move(*cached), true);
  if (path_exists(cache_dir / (id + ".missing"))) return portrait_response(404, {}, true);
  return std::nullopt;
}

PortraitResponse fetch_and_store(const fs::path& cache_dir, const std::string& id) {
  auto outcome = download_portrait(id);
  if (std::holds_alternative<Failure>(outcome)) return portrait_response(502, {}, false);

  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (std::holds_alternative<NoImage>(outcome)) {
    write_whole_file(cache_dir / (id + ".missing"), {}, false);
    return portrait_response(404, {}, true);
  }
  auto& image = std::get<Image>(outcome);
  store_image(cache_dir, id, image.bytes);
  return portrait_response(200, std::move(image.bytes), true);
}

void handle_portrait(std::string path, Responder respond, CacheDirResolver resolve_cache_dir) {
  auto id = parse_portrait_path(path);
  if (!id) return respond(portrait_response(400, {}, false));
  // The cache is answered from the blocking pool: one file read, never queued behind a fetch. Only a miss
  // goes on to the network pool, whose few threads are all that a slow source can hold.
  platform::runtime::spawn_blocking(
      [id = std::move(*id), respond = std::move(respond), resolve = std::move(resolve_cache_dir)] {
        answer_once(respond, [&](const Responder& answer) {
          auto app_cache_dir = resolve();
          if (!app_cache_dir) return answer(portrait_response(500, {}, false));
          fs::path cache_dir = *app_cache_dir / "portraits-256";
          if (auto cached = answer_from_cache(cache_dir, id)) return answer(std::move(*cached));
          platform::runtime::spawn_network([cache_dir = std::move(cache_dir), id, respond] {
            answer_once(respond, [&](const Responder& answer) { answer(fetch_and_store(cache_dir, id)); });
          });
        });
      });
}

void remove_legacy_portraits(const fs::path& cache_dir) {
  std::error_code ec;
  fs::remove_all(cache_dir / "portraits", ec);
}

std::uint64_t stores_started() {
  return store_counter.load();
}

}  // namespace velk_ithra_lib::portraits
