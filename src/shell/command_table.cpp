/*
 * Holds the handlers of the page's commands and the constexpr table from which lookups and name
 * lists are derived. A handler reads its arguments from the Invocation and answers through its
 * Reply, either directly or from a callback that keeps a copy of the reply until the file work is
 * done. Main-thread rows name the handler itself; task rows name a factory that returns the body
 * to run later. Errors come back as values and are turned into rejections here. The signature
 * functions describe the same arguments the handlers read by name, so change both together.
 */
#include "shell/command_table.hpp"

#include <concepts>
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
#include "shell/dispatcher.hpp"

namespace velk_ithra_lib {

using platform::bridge::Invocation;
using platform::json::Value;
using Status = std::expected<void, std::string>;

namespace {

// Success carries no value and resolves with null, which is what unit_type() describes to the
// page.
void answer(const platform::bridge::Reply& reply, const Status& result) {
  result ? reply.resolve(nullptr) : reply.reject(result.error());
}
void answer(Invocation& inv, const Status& result) {
  answer(inv.reply, result);
}

// A loaded document is answered with the text it was read as, and a missing one with null. Both stores'
// loads give this result.
static_assert(std::same_as<settings::LoadResult, catalog::LoadResult>);
// Taken by value so that the document's text can be moved out into the reply. The outer level of
// the result tells failure from success, the inner one a stored document from a missing one.
void answer_loaded(const platform::bridge::Reply& reply, settings::LoadResult result) {
  if (!result) return reply.reject(result.error());
  *result ? reply.resolve_json(std::move(**result).take_text()) : reply.resolve(nullptr);
}

Status write_clipboard(Invocation& inv, const std::string& text) {
  auto* clipboard = inv.app.try_state<platform::clipboard::Service>();
  // A service absent from managed state becomes a rejection the page can handle, not a fatal stop.
  if (!clipboard) return std::unexpected(std::string("the clipboard service is not running"));
  return clipboard->write_text(text);
}

Status apply_opacity_to_main_window(Invocation& inv, double opacity) {
  auto window = main_window(inv.app);
  if (!window) return std::unexpected(window.error());
  double value = clamp_opacity(opacity);
  // The clamped value is captured by copy, since with_webview hands the function over when called
  // off the main thread and may then run it after this call has returned.
  return window->with_webview([value](GtkWidget* webview) { apply_opacity(value, webview); });
}

void copy_text(Invocation& inv) {
  auto text = inv.arg<std::string>("text");
  text ? answer(inv, write_clipboard(inv, *text)) : inv.reply.reject(text.error());
}

void system_locale_command(Invocation& inv) {
  auto locale = system_locale();
  inv.reply.resolve(locale ? Value(*locale) : Value(nullptr));
}

void load_settings(Invocation& inv) {
  // The file work runs on the settings document's line; the answer comes from there.
  settings::load_settings_in_line(
      [reply = inv.reply](settings::LoadResult result) { answer_loaded(reply, std::move(result)); });
}

void save_settings(Invocation& inv) {
  auto document = inv.take_text("settings");
  // Without a usable argument the command ends here and no save is started.
  if (!document) return inv.reply.reject(document.error());
  settings::save_settings_in_line(store::Json::from_compact(std::move(*document)),
                                  [reply = inv.reply](const Status& result) { answer(reply, result); });
}

// The catalogue commands handle the largest documents: the memory their texts took goes back to the system
// once no such work has been under way for a moment.
AsTask::Body load_catalog() {
  // Created when the command arrives, then owned by both the body and the load's callback. The
  // work therefore counts as under way from the time it is queued until the last of the two is
  // destroyed.
  auto work = std::make_shared<platform::runtime::LargeWork>();
  return [work](Invocation& task) {
    // The bridge frees the answer's text once the page has it.
    catalog::load_catalog(
        [reply = task.reply, work](catalog::LoadResult result) { answer_loaded(reply, std::move(result)); });
  };
}

AsTask::Body save_catalog() {
  // Held from here, while the task is still queued, so that a close right after the save waits for it.
  auto hold = std::make_shared<platform::runtime::ExitHold>();
  auto work = std::make_shared<platform::runtime::LargeWork>();
  return [hold, work](Invocation& task) {
    // The argument is read inside the task, not on arrival. If that fails, the rejection is the
    // whole answer and the objects held by the body go when the body does.
    auto document = task.take_text("catalog");
    if (!document) return task.reply.reject(document.error());
    catalog::save_catalog(store::Json::from_compact(std::move(*document)),
                          [reply = task.reply, work](const Status& result) { answer(reply, result); });
  };
}

void set_opacity(Invocation& inv) {
  auto opacity = inv.arg<double>("opacity");
  opacity ? answer(inv, apply_opacity_to_main_window(inv, *opacity)) : inv.reply.reject(opacity.error());
}

void minimize_window(Invocation& inv) {
  auto window = main_window(inv.app);
  if (!window) return inv.reply.reject(window.error());
  answer(inv, window->minimize());
}

void close_window(Invocation& inv) {
  auto window = main_window(inv.app);
  if (!window) return inv.reply.reject(window.error());
  // close() is queued even on the main thread, so the answer goes out before the close itself is
  // handled.
  answer(inv, window->close());
}

// The record's own writer keeps "version" before "installed", as the event's payload has it.
void pending_update(Invocation& inv) {
  auto ready = updates::read_pending_update(inv.app);
  // resolve_json takes finished JSON text, so having no update is spelled as the text null.
  inv.reply.resolve_json(ready ? updates::write_update_ready(*ready) : "null");
}

AsTask::Body restart_to_update() {
  // Nothing needs holding from arrival on, so this body captures nothing.
  return [](Invocation& task) {
    answer(task, updates::restart_to_update(task.app, overlay::save_window_bounds));
  };
}

void open_download_page(Invocation& inv) {
  auto* opener = inv.app.try_state<platform::opener::Service>();
  if (!opener) return inv.reply.reject("the URL opener is not running");
  // The address comes from the manifest and not from the page, which is why the command's
  // signature has no arguments.
  answer(inv, opener->open_url(std::string(manifest::kDownloadPage)));
}

using Signature = CommandSignature;

// The argument name must match the one the handler asks for, here "text" in copy_text(); the
// compiler does not check this.
Signature takes_text(TypeCollection& t) {
  return {{{"text", string_type(t)}}, result_of(t, unit_type())};
}
// Not wrapped in result_of, because the handler never rejects: an unknown locale is answered with
// null.
Signature gives_locale(TypeCollection& t) {
  return {{}, optional_of(string_type(t))};
}
Signature loads_json(TypeCollection& t) {
  // The nesting mirrors answer_loaded(): a string error, or else null or the document.
  return {{}, result_of(t, optional_of(json_type(t)))};
}
Signature takes_settings(TypeCollection& t) {
  return {{{"settings", json_type(t)}}, result_of(t, unit_type())};
}
Signature takes_catalog(TypeCollection& t) {
  return {{{"catalog", json_type(t)}}, result_of(t, unit_type())};
}
Signature takes_opacity(TypeCollection& t) {
  return {{{"opacity", f64_type()}}, result_of(t, unit_type())};
}
Signature gives_update(TypeCollection& t) {
  return {{}, optional_of(update_ready_type(t))};
}
Signature returns_nothing(TypeCollection& t) {
  return {{}, result_of(t, unit_type())};
}

// A row that leaves out the last field is unrelated to the window's end. The handler's wrapper
// decides how the command runs: save_catalog is an AsTask marked comes_first, so it appears in
// both asynchronous_commands() and commands_before_close(). The order of the rows is the order of
// the descriptions and of these lists.
constexpr CommandEntry kCommands[] = {
    {"copy_text", OnMainThread{copy_text}, Reaches::desktop, takes_text, ""},
    {"system_locale", OnMainThread{system_locale_command}, Reaches::desktop, gives_locale,
     " The system's display language as a BCP 47 tag such as `de-DE`. The webview's own\n"
     " `navigator.language` follows its profile, and in WKWebView the app bundle's localizations."},
    {"load_settings", OnMainThread{load_settings}, Reaches::overlay_data, loads_json,
     " Returns the saved settings, if any. The frontend validates the shape; this side only moves JSON."},
    {"save_settings", OnMainThread{save_settings}, Reaches::overlay_data, takes_settings, ""},
    {"load_catalog", AsTask{load_catalog}, Reaches::overlay_data, loads_json,
     " Game data downloaded from IthraDB on a previous launch. The frontend validates the shape."},
    {"save_catalog", AsTask{save_catalog}, Reaches::overlay_data, takes_catalog, "",
     AtWindowEnd::comes_first},
    {"set_opacity", OnMainThread{set_opacity}, Reaches::desktop, takes_opacity, ""},
    {"minimize_window", OnMainThread{minimize_window}, Reaches::desktop, returns_nothing, ""},
    {"close_window", OnMainThread{close_window}, Reaches::desktop, returns_nothing, "",
     AtWindowEnd::ends_window},
    {"pending_update", OnMainThread{pending_update}, Reaches::overlay_data, gives_update,
     " The update found at this launch, if any; `UpdateReady` announces it when found later."},
    {"restart_to_update", AsTask{restart_to_update}, Reaches::overlay_data, returns_nothing,
     " Restarts into the installed update. Async, so the restart goes through the exit event that\n"
     " releases the single-instance lock before the new process checks it."},
    {"open_download_page", OnMainThread{open_download_page}, Reaches::desktop, returns_nothing, ""},
};

// The dispatcher takes the first row of a name; a second one would never run.
constexpr bool names_are_unique() {
  // Starting j after i compares each pair once, 66 comparisons for twelve rows, all while
  // compiling. A duplicate name stops the build at the assertion below.
  for (std::size_t i = 0; i < std::size(kCommands); ++i)
    for (std::size_t j = i + 1; j < std::size(kCommands); ++j)
      if (kCommands[i].name == kCommands[j].name) return false;
  return true;
}
static_assert(names_are_unique());

}  // namespace

std::span<const CommandEntry> command_table() {
  // The span, like the pointer from find_command(), refers to a static array and stays valid for
  // the whole run.
  return kCommands;
}

const CommandEntry* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

std::vector<std::string> asynchronous_commands() {
  std::vector<std::string> names;
  for (const auto& command : kCommands)
    if (command.asynchronous()) names.emplace_back(command.name);
  return names;
}

namespace {

// Shared filter for the two lists below. A mark that no row carries gives an empty list.
std::vector<std::string> at_window_end(AtWindowEnd which) {
  std::vector<std::string> names;
  for (const auto& command : kCommands)
    if (command.at_window_end == which) names.emplace_back(command.name);
  return names;
}

}  // namespace

std::vector<std::string> closing_commands() {
  return at_window_end(AtWindowEnd::ends_window);
}

std::vector<std::string> commands_before_close() {
  // Gives only save_catalog at present. save_settings also stores a document but runs on the main
  // thread, so it is not one of the posted commands that a close could overtake.
  return at_window_end(AtWindowEnd::comes_first);
}

}  // namespace velk_ithra_lib
