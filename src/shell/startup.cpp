#include "shell/startup.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "features/portraits/portrait_task.hpp"
#include "features/updates/update_state.hpp"
#include "features/updates/update_task.hpp"
#include "features/window/placement.hpp"
#include "features/window/window_controls.hpp"
#include "manifest/app_manifest.hpp"
#include "manifest/embedded_assets.hpp"
#include "platform/app/app.hpp"
#include "platform/base/os_error.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/fatal/fatal.hpp"
#include "platform/global_shortcut/global_shortcut.hpp"
#include "platform/opener/opener.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/updater/updater_service.hpp"
#include "shell/bindings.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"
#include "store/app_dirs.hpp"

namespace velk_ithra_lib {
namespace {

// The setup hook: the event types, the window where the user left it, on top and shown, then the launch's
// background work.
platform::app::Status setup_overlay(platform::app::AppHandle app, const BindingBuilder& bindings) {
  bindings.mount(app);
  auto window = main_window(app);
  if (!window) return std::unexpected(window.error());
  if (auto ok = overlay::restore_window_bounds(*window); !ok) return ok;
  if (auto ok = keep_on_top(*window); !ok) return ok;
  if (auto ok = window->show(); !ok) return ok;

  updates::start_update_task(app, emit_update_ready);
  if (auto cache = store::app_cache_dir()) {
    platform::runtime::spawn_blocking([dir = *cache] { portraits::remove_legacy_portraits(dir); });
  }
  return {};
}

constexpr size_t kManifestStack = 8 * 1024 * 1024;

// The configuration is built on a thread of its own with a large stack, and waited for.
manifest::AppManifest build_manifest_on_thread() {
  struct Job {
    platform::assets::AssetRecord assets;
    std::shared_ptr<std::optional<manifest::AppManifest>> slot;
  } job{manifest::embedded_assets(), std::make_shared<std::optional<manifest::AppManifest>>()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kManifestStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "manifest-builder");
        auto* job = static_cast<Job*>(data);
        manifest::manifest_thread_main(std::move(job->assets), job->slot);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) platform::fatal(platform::base::errno_text("unable to create thread with 8MiB stack", rc));
  pthread_join(thread, nullptr);
  return std::move(**job.slot);
}

void apply_display_backend_rule() {
  auto choice = display_backend_choice([](const char* name) { return std::getenv(name) != nullptr; });
  if (choice && setenv("GDK_BACKEND", choice->c_str(), 1) != 0) {
    int err = errno;
    platform::fatal(
        platform::base::errno_text("failed to set environment variable GDK_BACKEND to \"x11\"", err));
  }
}

// Portraits by NPC id; the page learns only the status of each.
void handle_portrait_request(const platform::scheme::Request& request,
                             platform::scheme::Responder responder) {
  portraits::handle_portrait(
      request.path, [responder](platform::scheme::Response answer) { responder.respond(std::move(answer)); },
      store::app_cache_dir);
}

void on_second_instance(platform::app::AppHandle app, std::vector<std::string>, std::string) {
  // The arguments and directory of a second launch are never used: it only brings the window back.
  auto window = main_window(app);
  if (!window) return;
  raise_window(*window);
}

}  // namespace

std::optional<std::string> display_backend_choice(const std::function<bool(const char*)>& is_set) {
  if (is_set("GDK_BACKEND")) return std::nullopt;
  if (!is_set("WAYLAND_DISPLAY")) return std::nullopt;
  if (!is_set("DISPLAY")) return std::nullopt;
  return "x11";
}

void run() {
  build_application()->run();
}

std::unique_ptr<platform::app::App> build_application() {
  // Large documents are parsed and freed on worker threads; with an arena per thread the allocator keeps each
  // one's high-water mark and grows every new arena page by page. Two arenas bound both.
  mallopt(M_ARENA_MAX, 2);
  platform::app::launch_record();
  manifest::AppManifest manifest = build_manifest_on_thread();
  apply_display_backend_rule();

  platform::app::Builder builder;
  builder
      .plugin(std::make_unique<platform::single_instance::Service>(std::string(manifest::kIdentifier),
                                                                   on_second_instance))
      .plugin(std::make_unique<platform::clipboard::Service>())
      .plugin(std::make_unique<platform::updater::Service>())
      .plugin(std::make_unique<platform::opener::Service>())
      .plugin(std::make_unique<platform::global_shortcut::Service>(
          std::vector{toggle_shortcut()}, [](platform::app::AppHandle app, const auto& shortcut, auto state) {
            toggle_overlay(app, shortcut, state);
          }));

  builder.manage(std::make_shared<overlay::OverlayState>());
  builder.manage(std::make_shared<updates::UpdateState>());
  builder.register_asynchronous_uri_scheme("portrait", handle_portrait_request);
  auto bindings = std::make_shared<BindingBuilder>();
  bindings->commands(dispatch_command).events(event_specs());

  builder.invoke_handler(bindings->invoke_handler());
  builder.unordered_commands(asynchronous_commands())
      .closing_commands(closing_commands())
      .before_close(commands_before_close());
  // The setup hook owns the builder; the descriptions are released once it has run.
  builder.setup([bindings](platform::app::AppHandle app) mutable {
    auto result = setup_overlay(app, *bindings);
    bindings.reset();
    return result;
  });
  builder.on_window_event(overlay::on_window_event);
  // The last bounds recorded while the user moved the window are all that can be saved then.
  builder.on_display_lost([](platform::app::AppHandle app) { overlay::save_window_bounds(app); });

  auto app = builder.build(manifest.framework_config());
  if (!app) platform::fatal("error while running Velk Ithra: " + app.error());
  return std::move(*app);
}

}  // namespace velk_ithra_lib
