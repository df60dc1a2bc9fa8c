/*
 * Answers portrait requests from files on disk and goes to the network only on a miss. The path is
 * parsed on the caller's thread, the files are looked up on the blocking pool, and a miss moves to
 * the network pool, which fetches, stores and answers. Both pool stages run under answer_once, so
 * an exception in either becomes a 502. Images and known misses are kept as files and sent as
 * cacheable; failures are neither, so a later request tries again.
 */
#include "features/portraits/portrait_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <variant>

#include "features/portraits/portrait_fetch.hpp"
#include "platform/base/file.hpp"
#include "platform/runtime/runtime.hpp"

namespace velk_ithra_lib::portraits {
namespace {

namespace fs = std::filesystem;
using platform::scheme::Response;

constexpr std::string_view kCacheHeader = "public, max-age=31536000, immutable";

std::atomic<std::uint64_t> store_counter{0};

// Stores through a temporary file renamed over the portrait file, so a reader sees all of it or none.
// Nothing here changes the answer.
void store_image(const fs::path& cache_dir, const std::string& id, const std::string& bytes) {
  // The process id and this number keep concurrent stores of one id on separate temporary files:
  // the first store of id 7 in process 4567 writes 7.4567-0.tmp.
  const std::uint64_t number = store_counter.fetch_add(1);
  const fs::path temporary =
      cache_dir / (id + "." + std::to_string(::getpid()) + "-" + std::to_string(number) + ".tmp");
  const fs::path portrait = cache_dir / (id + ".png");
  (void)platform::base::replace_file(portrait, temporary, bytes, 0644);
}

// Runs `step` so that `respond` is called exactly once, also when something under the step throws.
void answer_once(const PortraitAnswer& respond, const std::function<void(const PortraitAnswer&)>& step) {
  bool answered = false;
  // Refers to this frame, so a step must not keep it for a later task; handle_portrait gives the
  // network task `respond` itself for that reason.
  PortraitAnswer once = [&](Response response) {
    // Set before the call, so that a `respond` that throws is not called a second time.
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
  // The query goes first so that ".png" stands at the end for the loop below: "/0123.png?v=2"
  // gives "0123".
  path = path.substr(0, path.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with(".png")) path.remove_suffix(4);
  if (path.empty() || path.size() > 9) return std::nullopt;
  // With digits alone, the id brings no slash or dot into the file names and URLs built from it.
  for (char c : path) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(path);
}

Response portrait_response(std::uint16_t status, std::string body, bool cacheable) {
  Response response;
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

std::optional<Response> answer_from_cache(const fs::path& cache_dir, const std::string& id) {
  // The image is tried before the marker, so it wins when both exist.
  if (auto cached = platform::base::read_file(cache_dir / (id + ".png")))
    return portrait_response(200, std::move(*cached), true);
  if (path_exists(cache_dir / (id + ".missing"))) return portrait_response(404, {}, true);
  return std::nullopt;
}

Response fetch_and_store(const fs::path& cache_dir, const std::string& id) {
  auto outcome = download_portrait(id);
  if (std::holds_alternative<Failure>(outcome)) return portrait_response(502, {}, false);

  std::error_code ec;
  // An error here is dropped: the answer is the same whether or not the cache can be written.
  fs::create_directories(cache_dir, ec);
  if (std::holds_alternative<NoImage>(outcome)) {
    (void)platform::base::write_file(cache_dir / (id + ".missing"), {}, 0644);
    return portrait_response(404, {}, true);
  }
  auto& image = std::get<Image>(outcome);
  // Must come before the next line, which moves the bytes into the response.
  store_image(cache_dir, id, image.bytes);
  return portrait_response(200, std::move(image.bytes), true);
}

void handle_portrait(std::string path, PortraitAnswer respond, CacheDirResolver resolve_cache_dir) {
  auto id = parse_portrait_path(path);
  if (!id) return respond(portrait_response(400, {}, false));
  // The cache is answered from the blocking pool: one file read, never queued behind a fetch. Only a miss
  // goes on to the network pool, whose few threads are all that a slow source can hold.
  platform::runtime::spawn_blocking([id = std::move(*id), respond = std::move(respond),
                                     resolve = std::move(resolve_cache_dir)] {
    answer_once(respond, [&](const PortraitAnswer& answer) {
      auto app_cache_dir = resolve();
      // Without a cache directory nothing is fetched.
      if (!app_cache_dir) return answer(portrait_response(500, {}, false));
      fs::path cache_dir = *app_cache_dir / "portraits-256";
      if (auto cached = answer_from_cache(cache_dir, id)) return answer(std::move(*cached));
      platform::runtime::spawn_network([cache_dir = std::move(cache_dir), id, respond] {
        answer_once(respond, [&](const PortraitAnswer& answer) { answer(fetch_and_store(cache_dir, id)); });
      });
    });
  });
}

void remove_legacy_portraits(const fs::path& cache_dir) {
  std::error_code ec;
  fs::remove_all(cache_dir / "portraits", ec);
}

// Counts attempts, failed ones too, since the number is taken before the file is written; miss
// markers do not count.
std::uint64_t stores_started() {
  return store_counter.load();
}

}  // namespace velk_ithra_lib::portraits
