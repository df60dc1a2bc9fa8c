// Cached portraits: 500 concurrent requests over 50 cached ids through the portrait handler, against the
// same 500 files read directly on the same runtime's blocking pool, each read answering at once. Prints the
// latency median and p99 of each and their ratios; the absolute times depend on the machine, the ratios are
// what to watch.
//
// With a display (run it under scripts/with-desktop) it goes on with the page: the real application loads
// and decodes the same 500 portraits as images at once, against the same bytes loaded and decoded as data:
// URLs by the same page, and a 1 ms GLib timeout on the main loop records its longest stall during each
// burst. The data: URLs are no floor (the page decodes their base64 as well, slower than the scheme), so
// those ratios are tracked without a goal; the page's content security policy lets no bare scheme of the
// benchmark's own load images. Each image's time runs until its decode() settles, so that both sides decode
// every image: a load event alone does not say that the pixels were decoded. Both parts alternate their two
// sides round by round (A B B A ...).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <thread>

#include "features/portraits/portrait_task.hpp"
#include "platform/json/json.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "platform/runtime/runtime.hpp"
#include "support/report.hpp"
#include "tests/support/page_session.hpp"

namespace fs = std::filesystem;
namespace p = velk_ithra_lib::portraits;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIds = 50;
constexpr int kRequests = 500;
constexpr int kRounds = 7;
constexpr int kPageRounds = 4;  // a page burst decodes 500 images: seconds each on a busy machine

struct Stats {
  double median_ms = 0, p99_ms = 0, total_ms = 0;
};

Stats summarise(std::vector<double> latencies, double total_ms) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  return {at(0.5), at(0.99), total_ms};
}

// The least a cached answer can cost: one open, one size query, one read.
std::string read_direct(const fs::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat info {};
  fstat(fd, &info);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

// Runs kRequests requests, `start(i, done)` starting request i, and returns each one's latency.
template <class Start>
std::pair<std::vector<double>, double> run(Start start) {
  std::vector<double> latencies(kRequests);
  std::atomic<int> left{kRequests};
  std::promise<void> finished;
  const auto begin = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    const auto t0 = Clock::now();
    start(i, [&, i, t0](std::size_t bytes) {
      if (bytes == 0) std::abort();  // every id is cached and non-empty
      latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (--left == 0) finished.set_value();
    });
  }
  finished.get_future().wait();
  return {latencies, std::chrono::duration<double, std::milli>(Clock::now() - begin).count()};
}

// A 256 x 256 portrait-like PNG, different for each seed: a figure with some texture on a transparent
// ground, a few tens of kilobytes like a real render.
std::string make_png(int seed) {
  unsigned noise = 2166136261u ^ static_cast<unsigned>(seed);
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 256, 256);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      guchar* p = pixels + y * stride + x * 4;
      const bool figure =
          (x - 128) * (x - 128) + (y - 110) * (y - 110) < 70 * 70 || (y > 170 && x > 60 && x < 196);
      noise = noise * 1664525u + 1013904223u;
      const unsigned grain = noise >> 29;
      p[0] = static_cast<guchar>(figure ? (x * 3 + seed * 17 + grain) & 0xff : 0);
      p[1] = static_cast<guchar>(figure ? (y * 5 + seed * 29 + grain) & 0xff : 0);
      p[2] = static_cast<guchar>(figure ? ((x ^ y) + seed * 7 + grain) & 0xff : 0);
      p[3] = figure ? 255 : 0;
    }
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::string bytes(buffer, size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return bytes;
}

// The longest gap between ticks of a 1 ms timeout on the main loop, while it is attached.
class StallMeter {
 public:
  void start() {
    last_ = Clock::now();
    longest_ms_ = 0;
    id_ = *platform::main_thread::on_main_wait(
        [this] { return g_timeout_add_full(G_PRIORITY_DEFAULT, 1, &StallMeter::tick, this, nullptr); });
  }
  double stop() {
    platform::main_thread::on_main_wait([this] { return g_source_remove(id_); });
    return longest_ms_;  // written on the main thread only, read after the source is gone
  }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<StallMeter*>(data);
    const auto now = Clock::now();
    self->longest_ms_ =
        std::max(self->longest_ms_, std::chrono::duration<double, std::milli>(now - self->last_).count());
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }
  guint id_ = 0;
  Clock::time_point last_;
  double longest_ms_ = 0;
};

// Loads and decodes every source at once as an image and returns each one's time in the page, from setting
// the source to its decoded pixels (or -1 on error).
const char* kBurstScript = R"JS(
  const load = async src => {
    const image = new Image();
    const t0 = performance.now();
    image.src = src;
    try {
      await image.decode();
    } catch {
      return -1;
    }
    return image.naturalWidth === 256 ? performance.now() - t0 : -1;
  };
  return await Promise.all(window.burstSources.map(load));
)JS";

struct PageRun {
  std::vector<double> latencies;
  double stall_ms = 0;
};

PageRun page_burst(testing_support::PageSession& page, const std::string& sources_script) {
  PageRun run;
  if (!page.eval(sources_script)) std::abort();
  StallMeter meter;
  meter.start();
  auto answer = page.eval(kBurstScript, std::chrono::seconds(60));
  run.stall_ms = meter.stop();
  if (!answer) {
    std::fprintf(stderr, "page burst failed: %s\n", answer.error().c_str());
    std::abort();
  }
  for (const auto& v : *answer) {
    if (v.get<double>() < 0) std::abort();  // every image is cached and valid
    run.latencies.push_back(v.get<double>());
  }
  return run;
}

void page_part(const fs::path& home, const std::vector<std::string>& pngs, const Stats& direct) {
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  unsetenv("XDG_CONFIG_HOME");
  const fs::path cache_dir = home / ".cache/app.velkithra.overlay/portraits-256";
  fs::create_directories(cache_dir);
  for (int id = 0; id < kIds; ++id) {
    std::ofstream(cache_dir / (std::to_string(1000 + id) + ".png"), std::ios::binary) << pngs[id];
  }

  // Each round asks for new URLs (the query is ignored by the handler), so that the web view's own cache
  // never answers for the program.
  auto portrait_sources = [](int round) {
    platform::json::Value list = platform::json::Value::array();
    for (int i = 0; i < kRequests; ++i) {
      list.push_back("portrait://localhost/" + std::to_string(1000 + i % kIds) +
                     ".png?r=" + std::to_string(round) + "-" + std::to_string(i));
    }
    return "window.burstSources = " + list.dump() + ";";
  };
  // The same bytes without the scheme; the parameter keeps each URL distinct.
  std::string data_urls = "window.dataUrls = " + [&] {
    platform::json::Value list = platform::json::Value::array();
    for (const auto& png : pngs) {
      gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
      list.push_back(std::string(text));
      g_free(text);
    }
    return list.dump();
  }() + ";";
  auto data_sources = [](int round) {
    return "window.burstSources = Array.from({length: " + std::to_string(kRequests) +
           "}, (_, i) => 'data:image/png;r=" + std::to_string(round) +
           "-' + i + ';base64,' + window.dataUrls[i % " + std::to_string(kIds) + "]);";
  };

  std::vector<double> portrait_lat, data_lat;
  double portrait_stall = 0, data_stall = 0, idle_stall = 0;
  testing_support::PageSession::run([&](testing_support::PageSession& page) {
    if (!page.wait_ready() || !page.eval(data_urls)) std::abort();
    StallMeter idle;
    idle.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle_stall = idle.stop();
    page_burst(page, data_sources(-1));  // warm up both paths
    page_burst(page, portrait_sources(-1));
    for (int round = 0; round < kPageRounds; ++round) {
      velk_bench::progress("page part: round %d of %d", round + 1, kPageRounds);
      PageRun d, q;
      if (round % 2 == 0) {
        d = page_burst(page, data_sources(round));
        q = page_burst(page, portrait_sources(round));
      } else {
        q = page_burst(page, portrait_sources(round));
        d = page_burst(page, data_sources(round));
      }
      data_lat.insert(data_lat.end(), d.latencies.begin(), d.latencies.end());
      portrait_lat.insert(portrait_lat.end(), q.latencies.begin(), q.latencies.end());
      data_stall = std::max(data_stall, d.stall_ms);
      portrait_stall = std::max(portrait_stall, q.stall_ms);
    }
  });
  auto ds = summarise(data_lat, 0);
  auto ps = summarise(portrait_lat, 0);
  std::printf("page: %d images loaded and decoded at once over %d cached ids (%zu to %zu bytes), %d rounds\n",
              kRequests, kIds,
              std::min_element(pngs.begin(), pngs.end(), [](auto& a, auto& b) { return a.size() < b.size(); })
                  ->size(),
              std::max_element(pngs.begin(), pngs.end(), [](auto& a, auto& b) { return a.size() < b.size(); })
                  ->size(),
              kPageRounds);
  std::printf("  data: URL       median %8.3f ms  p99 %8.3f ms  longest main-loop stall %6.2f ms\n",
              ds.median_ms, ds.p99_ms, data_stall);
  std::printf("  portrait:       median %8.3f ms  p99 %8.3f ms  longest main-loop stall %6.2f ms\n",
              ps.median_ms, ps.p99_ms, portrait_stall);
  std::printf("  idle main loop: longest stall %.2f ms (the meter's own floor)\n", idle_stall);
  std::printf(
      "  ratio portrait/data: median %.2fx  p99 %.2fx  longest stall %.2fx   (tracked, no goal: not a "
      "floor)\n",
      ps.median_ms / ds.median_ms, ps.p99_ms / ds.p99_ms, portrait_stall / data_stall);
  std::printf("    the portrait scheme's image against the same bytes with no scheme at all, both decoded\n");
  // The page's own cost of 500 image loads dwarfs a file read; this line shows how much.
  std::printf("  ratio portrait/direct read: median %.2fx  p99 %.2fx   (tracked, no goal)\n",
              ps.median_ms / direct.median_ms, ps.p99_ms / direct.p99_ms);
  std::printf("    a decoded image in the page against the direct read above: the web view's share\n");
  std::printf(
      "  longest stall during a portrait burst: %.2f ms   (tracked; the data: burst shows the web view's"
      " own share)\n",
      portrait_stall);
}

}  // namespace

int main() {
  // Every id is cached, so nothing should reach the network; should that change, the request fails on
  // a closed loopback port instead of leaving the machine.
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, "http://127.0.0.1:9", 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  std::string pattern = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path app_cache = pattern;
  const fs::path cache_dir = app_cache / "portraits-256";
  fs::create_directories(cache_dir);
  std::vector<std::string> pngs;
  for (int id = 0; id < kIds; ++id) {
    pngs.push_back(make_png(id));
    std::ofstream(cache_dir / (std::to_string(1000 + id) + ".png"), std::ios::binary) << pngs.back();
  }
  const p::CacheDirResolver resolve = [app_cache] { return std::expected<fs::path, std::string>(app_cache); };

  // The least work that gives the handler's answer: one job on the blocking pool (the caller, the main
  // thread in the program, must not wait on a disk) that reads the file and answers.
  std::vector<fs::path> files;
  for (int id = 0; id < kIds; ++id) files.push_back(cache_dir / (std::to_string(1000 + id) + ".png"));
  auto direct = [&](int i, auto done) {
    platform::runtime::spawn_blocking([&file = files[i % kIds], done] { done(read_direct(file).size()); });
  };
  auto portrait = [&](int i, auto done) {
    p::handle_portrait(
        "/" + std::to_string(1000 + i % kIds) + ".png",
        [done](platform::scheme::Response r) { done(r.status == 200 ? r.body.size() : 0); }, resolve);
  };

  velk_bench::progress("portrait cache: %d rounds of %d requests", kRounds, kRequests);
  run(direct);  // warm the pools and the page cache
  run(portrait);
  std::vector<double> direct_lat, portrait_lat;
  double direct_total = 0, portrait_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::pair<std::vector<double>, double> first, second;
    if (round % 2 == 0) {
      first = run(direct), second = run(portrait);
    } else {
      second = run(portrait), first = run(direct);
    }
    auto& [d, dt] = first;
    auto& [q, qt] = second;
    direct_lat.insert(direct_lat.end(), d.begin(), d.end());
    portrait_lat.insert(portrait_lat.end(), q.begin(), q.end());
    direct_total += dt;
    portrait_total += qt;
  }
  auto ds = summarise(direct_lat, direct_total / kRounds);
  auto ps = summarise(portrait_lat, portrait_total / kRounds);

  std::printf("portrait cache: %d concurrent requests over %d cached ids, %d rounds\n", kRequests, kIds,
              kRounds);
  std::printf("  direct read     median %8.3f ms  p99 %8.3f ms  burst %8.2f ms\n", ds.median_ms, ds.p99_ms,
              ds.total_ms);
  std::printf("  portrait task   median %8.3f ms  p99 %8.3f ms  burst %8.2f ms\n", ps.median_ms, ps.p99_ms,
              ps.total_ms);
  std::printf("  ratio portrait/direct: median %.2fx  p99 %.2fx  burst %.2fx   (tracked, no goal)\n",
              ps.median_ms / ds.median_ms, ps.p99_ms / ds.p99_ms, ps.total_ms / ds.total_ms);
  std::printf(
      "    the handler's cost over the least a cached answer takes, the file read on the blocking pool and\n"
      "    answered: its path parsing, the cache directory's lookup and the response's headers\n");

  if (std::getenv("DISPLAY") != nullptr) {
    page_part(app_cache / "home", pngs, ds);
  } else {
    std::printf("page: skipped, no display (run under scripts/with-desktop)\n");
  }

  std::error_code ec;
  fs::remove_all(app_cache, ec);
  return 0;
}
