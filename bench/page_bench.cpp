// The page's time to first render in the real web view, from the start of its load to its ready mark,
// answered from the compressed asset table against the same files uncompressed from memory. Both ways
// alternate in one run of one application; prints the ratio and the share of the load that decompression
// costs (goal: under 2 %).
// Needs a display and a session bus: run it under scripts/with-desktop. It starts no update check and
// registers no portrait scheme, and its HOME is a temporary directory.
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "features/updates/update_state.hpp"
#include "features/window/placement.hpp"
#include "manifest/app_manifest.hpp"
#include "manifest/embedded_assets.hpp"
#include "platform/app/app.hpp"
#include "platform/assets/asset_server.hpp"
#include "shell/bindings.hpp"
#include "shell/command_specs.hpp"
#include "shell/dispatcher.hpp"
#include "support/median.hpp"
#include "tests/support/page_session.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Notes the page's ready mark in page time, which starts with the navigation.
constexpr const char* kReadyProbe = R"JS(
new MutationObserver((_, observer) => {
  if (document.documentElement && document.documentElement.dataset.ready === '1') {
    window.__readyAt = performance.now();
    observer.disconnect();
  }
}).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-ready'] });
)JS";

// The same answers as the table gives, from files decompressed once beforehand.
class PlainPages {
 public:
  PlainPages(const platform::assets::AssetProvider& assets, platform::assets::CspDirectives csp)
      : assets_(assets), csp_(std::move(csp)) {
    for (const auto& entry : assets.iterate()) files_[entry.key] = *assets.get(entry.key);
  }

  platform::scheme::Response operator()(const std::string& path) const {
    for (std::string candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
      if (!candidate.starts_with('/')) candidate.insert(0, "/");
      auto it = files_.find(candidate);
      if (it == files_.end()) continue;
      platform::scheme::Response r;
      r.content_type = platform::assets::mime_type(candidate, it->second);
      if (candidate.ends_with(".html"))
        r.headers.emplace_back("Content-Security-Policy",
                               platform::assets::compose_csp(csp_, assets_.page_hashes(candidate)));
      r.body.assign(it->second.begin(), it->second.end());
      return r;
    }
    return {404, "text/plain", {}, "not found"};
  }

 private:
  const platform::assets::AssetProvider& assets_;
  platform::assets::CspDirectives csp_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files_;
};

// One load of the page: milliseconds from its start to the ready mark, or nothing when it never came.
std::optional<double> load_once(const platform::app::AppHandle& app) {
  if (!testing_support::eval_in_page(app, "window.__readyAt = undefined; return null;", 5s))
    return std::nullopt;
  app.get_window("main")->with_webview(
      [](GtkWidget* widget) { webkit_web_view_reload_bypass_cache(WEBKIT_WEB_VIEW(widget)); });
  auto end = Clock::now() + 20s;
  std::this_thread::sleep_for(20ms);
  while (Clock::now() < end) {
    auto r = testing_support::eval_in_page(app, "return window.__readyAt ?? null;", 5s);
    if (r && r->is_number()) return r->get<double>();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

using velk_bench::median;

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "page_bench needs a display: run it under scripts/with-desktop\n");
    return 2;
  }
  char home_template[] = "/tmp/velk-page-bench.XXXXXX";
  const std::filesystem::path home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_CACHE_HOME");

  auto manifest = velk_ithra_lib::manifest::build_app_manifest(velk_ithra_lib::manifest::embedded_assets());
  auto config = manifest.framework_config();
  auto plain = std::make_shared<PlainPages>(*manifest.assets, manifest.config.security.csp);
  auto use_plain = std::make_shared<std::atomic<bool>>(false);
  // Time spent answering the page's requests during the current load.
  auto answering_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  config.pages = [table = config.pages, plain, use_plain, answering_ns](const std::string& path) {
    auto start = Clock::now();
    auto r = *use_plain ? (*plain)(path) : table(path);
    *answering_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return r;
  };

  // The application as the program builds it, minus the services and tasks that reach outside.
  platform::app::Builder builder;
  builder.manage(std::make_shared<velk_ithra_lib::overlay::OverlayState>());
  builder.manage(std::make_shared<velk_ithra_lib::updates::UpdateState>());
  auto bindings = std::make_shared<velk_ithra_lib::BindingBuilder>();
  bindings->commands(velk_ithra_lib::dispatch_command).events(velk_ithra_lib::event_specs());
  builder.invoke_handler(bindings->invoke_handler());
  builder.setup([bindings](platform::app::AppHandle app) -> platform::app::Status {
    bindings->mount(app);
    auto window = app.get_window("main");
    if (!window) return std::unexpected(std::string("main window is closed"));
    window->with_webview([](GtkWidget* widget) {
      auto* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(widget));
      auto* script = webkit_user_script_new(kReadyProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    });
    return window->show();
  });
  auto app = builder.build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "page_bench: %s\n", app.error().c_str());
    return 1;
  }

  const int rounds = 60;  // per way, in the order table, plain, plain, table so that drift hits both alike
  std::vector<double> table_ms, plain_ms, table_answer_ms, plain_answer_ms;
  bool failed = false;
  auto handle = (*app)->handle();
  std::thread driver([&] {
    while (!handle.get_window("main")) std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 6 && !failed; ++i) failed = !load_once(handle);  // warm-up
    for (int i = 0; i < 2 * rounds && !failed; ++i) {
      const bool plain_way = (i % 4 == 1 || i % 4 == 2);
      *use_plain = plain_way;
      *answering_ns = 0;
      auto ms = load_once(handle);
      if (!ms) {
        failed = true;
        break;
      }
      (plain_way ? plain_ms : table_ms).push_back(*ms);
      (plain_way ? plain_answer_ms : table_answer_ms).push_back(*answering_ns / 1e6);
    }
    handle.exit(0);
  });
  (*app)->run_return();
  driver.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (failed) {
    std::fprintf(stderr, "page_bench: the page did not reach its ready mark\n");
    return 1;
  }

  // The whole load is too coarse (page time has millisecond steps) and noisy to show a cost this small, so
  // the share is taken from the time spent answering: what the table adds there, against the whole load.
  const double table = median(table_ms), uncompressed = median(plain_ms);
  const double table_answer = median(table_answer_ms), plain_answer = median(plain_answer_ms);
  std::printf(
      "page: load start to ready mark, median of %d loads: %.2f ms from the table, %.2f ms uncompressed\n",
      rounds, table, uncompressed);
  std::printf("page: answering its requests, median per load: %.3f ms from the table, %.3f ms uncompressed\n",
              table_answer, plain_answer);
  const double share = (table_answer - plain_answer) / table;
  std::printf("page_bench ratio (load from the table / uncompressed): %.3fx (tracked, no goal)\n",
              table / uncompressed);
  std::printf("page_bench decompression share of the load: %.2f %% (goal <= 2 %%) %s\n", 100.0 * share,
              share <= 0.02 ? "ok" : "OVER");
  return 0;
}
