#include "shell/dispatcher.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdlib>
#include <memory>

#include "features/catalog/catalog_commands.hpp"
#include "features/settings/settings_commands.hpp"
#include "features/updates/update_ready.hpp"
#include "features/updates/update_state.hpp"
#include "features/updates/update_task.hpp"
#include "features/window/placement.hpp"
#include "features/window/window_controls.hpp"
#include "manifest/app_manifest.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/opener/opener.hpp"
#include "platform/runtime/memory_return.hpp"
#include "platform/runtime/runtime.hpp"
#include "shell/command_specs.hpp"

namespace velk_ithra_lib {

using platform::bridge::Invocation;
using platform::json::Value;
using Status = std::expected<void, std::string>;

namespace {

void answer(const platform::bridge::Reply& reply, const Status& result) {
  result ? reply.resolve(nullptr) : reply.reject(result.error());
}
void answer(Invocation& inv, const Status& result) {
  answer(inv.reply, result);
}

// A loaded document is answered with the text it was read as, and a missing one with null. Both stores'
// loads give this result.
static_assert(std::same_as<settings::LoadResult, catalog::LoadResult>);
void answer_loaded(const platform::bridge::Reply& reply, settings::LoadResult result) {
  if (!result) return reply.reject(result.error());
  *result ? reply.resolve_json(std::move(**result).take_text()) : reply.resolve(nullptr);
}

Status copy_text(Invocation& inv, const std::string& text) {
  auto* clipboard = inv.app.try_state<platform::clipboard::Service>();
  if (!clipboard) return std::unexpected(std::string("the clipboard service is not running"));
  return clipboard->write_text(text);
}

Status set_opacity(Invocation& inv, double opacity) {
  auto window = main_window(inv.app);
  if (!window) return std::unexpected(window.error());
  double value = clamp_opacity(opacity);
  return window->with_webview([value](GtkWidget* webview) { apply_opacity(value, webview); });
}

Status minimize_window(Invocation& inv) {
  auto window = main_window(inv.app);
  if (!window) return std::unexpected(window.error());
  return window->minimize();
}

Status close_window(Invocation& inv) {
  auto window = main_window(inv.app);
  if (!window) return std::unexpected(window.error());
  return window->close();
}

Status open_download_page(Invocation& inv) {
  auto* opener = inv.app.try_state<platform::opener::Service>();
  if (!opener) return std::unexpected(std::string("the URL opener is not running"));
  return opener->open_url(std::string(manifest::kDownloadPage));
}

// The record's own writer keeps "version" before "installed", as the event's payload has it.
std::string pending_update(Invocation& inv) {
  auto ready = updates::read_pending_update(inv.app);
  return ready ? updates::write_update_ready(*ready) : "null";
}

// Runs an asynchronous command: the invocation moves into a detached runtime task that answers it.
template <class Body>
void spawn_command(Invocation& inv, Body body) {
  platform::runtime::spawn([inv = std::move(inv), body]() mutable { body(inv); });
}

}  // namespace

std::optional<std::string> system_locale() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw || !g_utf8_validate(raw, -1, nullptr)) continue;
    std::string value(raw);
    if (std::string_view(name) == "LANGUAGE") value = value.substr(0, value.find(':'));
    value = value.substr(0, value.find_first_of(".@"));
    std::replace(value.begin(), value.end(), '_', '-');
    return value;
  }
  return std::nullopt;
}

std::vector<std::string> asynchronous_commands() {
  TypeCollection types;
  std::vector<std::string> names;
  for (const auto& command : command_specs(types))
    if (command.asynchronous) names.push_back(command.name);
  return names;
}

double clamp_opacity(double requested) {
  if (!std::isfinite(requested)) return 1.0;
  return std::min(std::max(requested, 0.3), 1.0);
}

bool dispatch_command(Invocation& inv) {
  const std::string& name = inv.command;
  if (name == "copy_text") {
    auto text = inv.arg<std::string>("text");
    text ? answer(inv, copy_text(inv, *text)) : inv.reply.reject(text.error());
  } else if (name == "system_locale") {
    auto locale = system_locale();
    inv.reply.resolve(locale ? Value(*locale) : Value(nullptr));
  } else if (name == "set_opacity") {
    auto opacity = inv.arg<double>("opacity");
    opacity ? answer(inv, set_opacity(inv, *opacity)) : inv.reply.reject(opacity.error());
  } else if (name == "minimize_window") {
    answer(inv, minimize_window(inv));
  } else if (name == "close_window") {
    answer(inv, close_window(inv));
  } else if (name == "pending_update") {
    inv.reply.resolve_json(pending_update(inv));
  } else if (name == "open_download_page") {
    answer(inv, open_download_page(inv));
  } else if (name == "load_settings") {
    // The file work runs on the settings document's line; the answer comes from there.
    settings::load_settings_in_line(
        [reply = inv.reply](settings::LoadResult result) { answer_loaded(reply, std::move(result)); });
  } else if (name == "save_settings") {
    auto document = inv.take_text("settings");
    if (!document) return inv.reply.reject(document.error()), true;
    settings::save_settings_in_line(settings::Json::from_compact(std::move(*document)),
                                    [reply = inv.reply](const Status& result) { answer(reply, result); });
  } else if (name == "load_catalog") {
    // The catalogue commands handle the largest documents: the memory their texts took goes back to the
    // system once no such work has been under way for a moment.
    auto large = std::make_shared<platform::runtime::LargeWork>();
    spawn_command(inv, [large](Invocation& task) {
      catalog::load_catalog([reply = task.reply, large](catalog::LoadResult result) {
        // The bridge frees the answer's text once the page has it.
        answer_loaded(reply, std::move(result));
      });
    });
  } else if (name == "save_catalog") {
    // Held from here, while the task is still queued, so that a close right after the save waits for it.
    auto hold = std::make_shared<platform::runtime::ExitHold>();
    auto large = std::make_shared<platform::runtime::LargeWork>();
    spawn_command(inv, [hold, large](Invocation& task) {
      auto document = task.take_text("catalog");
      if (!document) return task.reply.reject(document.error());
      catalog::save_catalog(settings::Json::from_compact(std::move(*document)),
                            [reply = task.reply, large](const Status& result) { answer(reply, result); });
    });
  } else if (name == "restart_to_update") {
    spawn_command(inv, [](Invocation& task) {
      answer(task, updates::restart_to_update(task.app, overlay::save_window_bounds));
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace velk_ithra_lib
