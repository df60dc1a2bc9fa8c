/*
 * Decides which framework commands a window may invoke. A static list of command families is
 * turned into one manifest per plugin, with allow and deny entries and a default set; the main
 * capability's references are then expanded through those manifests into a flat table of command
 * keys and grants. A call is checked against that table alone, so the manifests matter only while
 * it is built. Manifests and table are each built once, on first use, and then shared read-only.
 */
#include "manifest/access_table.hpp"

#include <fnmatch.h>

#include <algorithm>

#include "platform/fatal/fatal.hpp"

namespace velk_ithra_lib::manifest {
namespace {

// One row of the static list from which a manifest is built. A command in default_commands must
// also be in commands: the default set refers to its "allow-" entry, and without that entry
// expanding the set fails as an unknown permission. The views point at string literals, so rows
// can be copied freely.
struct Family {
  std::string_view plugin;
  std::vector<std::string_view> commands;          // each gets an "allow-" and a "deny-" entry
  std::vector<std::string_view> default_commands;  // the default set, by command
};

// Identifiers use hyphens where commands use underscores: "allow-" and "start_dragging" give
// "allow-start-dragging". The command itself keeps its underscores in the entry, and the table key
// is made from that spelling.
std::string entry_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

// The core families' default sets are what the page gets; start_dragging is the one extra window grant.
std::vector<Family> families() {
  // This list serves twice, as the window family's default set and as the start of its full
  // command list. A name added here is therefore granted to the page through "core:default"; one
  // that should merely exist belongs in the loop below.
  std::vector<std::string_view> window_reads = {"activity_name",
                                                "available_monitors",
                                                "current_monitor",
                                                "cursor_position",
                                                "get_all_windows",
                                                "inner_position",
                                                "inner_size",
                                                "is_always_on_top",
                                                "is_closable",
                                                "is_decorated",
                                                "is_enabled",
                                                "is_focused",
                                                "is_fullscreen",
                                                "is_maximizable",
                                                "is_maximized",
                                                "is_minimizable",
                                                "is_minimized",
                                                "is_resizable",
                                                "is_visible",
                                                "monitor_from_point",
                                                "outer_position",
                                                "outer_size",
                                                "primary_monitor",
                                                "scale_factor",
                                                "scene_identifier",
                                                "theme",
                                                "title",
                                                "internal_toggle_maximize"};
  // Starting from a copy of the defaults keeps them a subset of the full list, as Family requires.
  std::vector<std::string_view> window_commands = window_reads;
  // start_dragging is granted separately, never by default; the rest change the window, and the page uses the
  // program's own commands for those it needs.
  for (auto c : {"start_dragging",
                 "start_resize_dragging",
                 "create",
                 "destroy",
                 "close",
                 "hide",
                 "show",
                 "center",
                 "minimize",
                 "unminimize",
                 "maximize",
                 "unmaximize",
                 "toggle_maximize",
                 "set_position",
                 "set_size",
                 "set_min_size",
                 "set_max_size",
                 "set_size_constraints",
                 "set_focus",
                 "set_focusable",
                 "set_enabled",
                 "set_title",
                 "set_resizable",
                 "set_maximizable",
                 "set_minimizable",
                 "set_closable",
                 "set_decorations",
                 "set_shadow",
                 "set_effects",
                 "set_theme",
                 "set_background_color",
                 "set_title_bar_style",
                 "set_traffic_light_position",
                 "set_always_on_top",
                 "set_always_on_bottom",
                 "set_visible_on_all_workspaces",
                 "set_content_protected",
                 "set_fullscreen",
                 "set_simple_fullscreen",
                 "set_icon",
                 "set_overlay_icon",
                 "set_skip_taskbar",
                 "set_progress_bar",
                 "set_badge_count",
                 "set_badge_label",
                 "request_user_attention",
                 "set_cursor_grab",
                 "set_cursor_visible",
                 "set_cursor_icon",
                 "set_cursor_position",
                 "set_ignore_cursor_events"})
    window_commands.push_back(c);
  std::vector<std::string_view> app_defaults = {"version",           "name",
                                                "framework_version", "identifier",
                                                "bundle_type",       "register_listener",
                                                "remove_listener",   "supports_multiple_windows"};
  // Same pattern as for the window: the commands added below get entries but stay out of the
  // default set.
  std::vector<std::string_view> app = app_defaults;
  for (auto c : {"app_show", "app_hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
                 "fetch_data_store_identifiers", "remove_data_store", "set_app_icon"})
    app.push_back(c);
  // This list and those for image, menu, path and tray are passed below as both commands and
  // defaults, so adding a name to one of them also grants it to the page.
  std::vector<std::string_view> event = {"listen", "unlisten", "emit", "emit_to"};
  std::vector<std::string_view> image = {"new", "from_bytes", "from_path", "rgba", "size"};
  std::vector<std::string_view> menu = {"append",
                                        "create_default",
                                        "get",
                                        "insert",
                                        "is_checked",
                                        "is_enabled",
                                        "items",
                                        "new",
                                        "popup",
                                        "prepend",
                                        "remove",
                                        "remove_at",
                                        "set_accelerator",
                                        "set_as_app_menu",
                                        "set_as_help_menu_for_nsapp",
                                        "set_as_window_menu",
                                        "set_as_windows_menu_for_nsapp",
                                        "set_checked",
                                        "set_enabled",
                                        "set_icon",
                                        "set_text",
                                        "text"};
  std::vector<std::string_view> path = {"basename", "dirname",   "extname", "is_absolute",
                                        "join",     "normalize", "resolve", "resolve_directory"};
  std::vector<std::string_view> tray = {"get_by_id",
                                        "new",
                                        "remove_by_id",
                                        "set_icon",
                                        "set_icon_as_template",
                                        "set_icon_with_as_template",
                                        "set_menu",
                                        "set_show_menu_on_left_click",
                                        "set_temp_dir_path",
                                        "set_title",
                                        "set_tooltip",
                                        "set_visible"};
  std::vector<std::string_view> webview_defaults = {"get_all_webviews", "webview_position", "webview_size",
                                                    "internal_toggle_devtools"};
  // Creating, closing, moving or resizing a web view is added after this copy and so is not
  // granted by default.
  std::vector<std::string_view> webview = webview_defaults;
  for (auto c :
       {"create_webview", "create_webview_window", "webview_close", "webview_show", "webview_hide",
        "set_webview_position", "set_webview_size", "set_webview_auto_resize", "set_webview_focus",
        "set_webview_zoom", "set_webview_background_color", "clear_all_browsing_data", "reparent", "print"})
    webview.push_back(c);
  std::vector<std::string_view> updater = {"check", "download", "install", "download_and_install"};
  // Each row is plugin, commands, defaults. An empty third list gives a default set that grants
  // nothing. Only names starting with "core:" are drawn into the core default set, so the
  // updater's defaults, though they cover all its commands, do not reach the page through
  // "core:default".
  return {
      {"core:app", app, app_defaults},
      {"core:event", event, event},
      {"core:image", image, image},
      {"core:menu", menu, menu},
      {"core:path", path, path},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray", tray, tray},
      {"core:webview", webview, webview_defaults},
      {"core:window", window_commands, window_reads},
      {"clipboard-manager",
       {"read_text", "write_text", "read_image", "write_image", "write_html", "clear"},
       {}},
      {"global-shortcut", {"register", "register_all", "unregister", "unregister_all", "is_registered"}, {}},
      {"opener", {"open_url", "open_path", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}},
      {"updater", updater, updater},
  };
}

// Builds a manifest for each family, plus "core", which has no entries of its own and only gathers
// the default sets of the "core:" families.
std::vector<PluginPermissions> build_manifests() {
  std::vector<PluginPermissions> manifests;
  PluginPermissions core{"core", {"default", "", {}}, {}};
  for (const auto& family : families()) {
    PluginPermissions m{std::string(family.plugin), {"default", "", {}}, {}};
    for (auto command : family.commands) {
      auto allow = entry_id("allow-", command), deny = entry_id("deny-", command);
      // The map key repeats the entry's identifier, because expansion looks entries up by key. A
      // command's allow and deny entries are separate, so a capability can name either one.
      m.entries[allow] = {allow, {std::string(command)}, {}, std::nullopt, std::nullopt};
      m.entries[deny] = {deny, {}, {std::string(command)}, std::nullopt, std::nullopt};
    }
    for (auto command : family.default_commands)
      m.default_set.permissions.push_back(entry_id("allow-", command));
    // The name is written in full, such as "core:window:default", because the set belongs to
    // another plugin; a bare "default" would be taken as core's own and expand into itself. This
    // must come before the manifest is moved away below.
    if (family.plugin.starts_with("core:")) core.default_set.permissions.push_back(m.plugin + ":default");
    manifests.push_back(std::move(m));
  }
  // The opener's default scope: web, mail and phone links only.
  auto& opener = *std::ranges::find(manifests, "opener", &PluginPermissions::plugin);
  // This entry carries a scope and no commands, so expanding it adds no key to the access table.
  opener.entries["allow-default-urls"] = {
      "allow-default-urls",
      {},
      {},
      std::vector<platform::json::Value>{
          {{"url", "http://*"}}, {{"url", "https://*"}}, {{"url", "mailto:*"}}, {{"url", "tel:*"}}},
      std::nullopt};
  opener.default_set.permissions.push_back("allow-default-urls");
  // Inserting at the front moves the other manifests; no reference into the vector may be used
  // after this.
  manifests.insert(manifests.begin(), std::move(core));
  return manifests;
}

// "core:window" -> "window"; plugins outside the core keep their name.
std::string_view family_of(std::string_view plugin) {
  return plugin.starts_with("core:") ? plugin.substr(5) : plugin;
}

// State of one expansion. It refers to the manifests and the grant without owning them, so both
// must outlive it; the table collects results across all references of the capability.
struct Resolver {
  const std::vector<PluginPermissions>& manifests;
  const CommandGrant& grant;
  CommandAccessTable table;
  int depth = 0;

  // Follows one reference down to command keys, calling itself for the members of a default set.
  // "core:default" leads to "core:window:default", then to "core:window:allow-title", which adds
  // the key "plugin:window|title".
  std::expected<void, std::string> expand(std::string_view reference) {
    // A set that contains itself would otherwise recurse without end. Sixteen levels are allowed
    // and the seventeenth fails; the core default set needs three.
    if (++depth > 16) return std::unexpected("permission sets nest too deeply at " + std::string(reference));
    // The last colon is the separator because plugin names may contain one:
    // "core:window:allow-title" splits into "core:window" and "allow-title".
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos)
      return std::unexpected("unqualified permission " + std::string(reference));
    auto plugin = reference.substr(0, colon);
    auto id = reference.substr(colon + 1);
    auto manifest = std::ranges::find(manifests, plugin, &PluginPermissions::plugin);
    if (manifest == manifests.end())
      return std::unexpected("unknown plugin in permission " + std::string(reference));
    std::expected<void, std::string> result;
    if (id == manifest->default_set.identifier) {
      for (const auto& p : manifest->default_set.permissions) {
        // A bare member belongs to the manifest being expanded: "allow-title" inside "core:window"
        // becomes "core:window:allow-title". A member with a colon is already complete.
        auto qualified = p.find(':') == std::string::npos ? manifest->plugin + ":" + p : p;
        if (result = expand(qualified); !result) break;
      }
    } else if (auto entry = manifest->entries.find(id); entry != manifest->entries.end()) {
      auto key = [&](const std::string& command) {
        return "plugin:" + std::string(family_of(plugin)) + "|" + command;
      };
      // Each key gets its own copy of the grant. A command reached by two references gets two
      // equal grants, which does no harm since one match is enough.
      for (const auto& c : entry->second.commands_allow) table.allowed[key(c)].push_back(grant);
      for (const auto& c : entry->second.commands_deny) table.denied[key(c)].push_back(grant);
    } else {
      result = std::unexpected("unknown permission " + std::string(reference));
    }
    // Depth counts nesting, not references, so siblings do not add up. The early returns above
    // skip this step, which does not matter because the first error ends the whole expansion.
    --depth;
    return result;
  }
};

}  // namespace

const std::vector<PluginPermissions>& plugin_permissions() {
  static const auto manifests = build_manifests();
  return manifests;
}

// Dragging is named on its own because the window default set leaves it out. The identifier must
// be in the hyphenated form that entry_id produces.
Capability main_capability() {
  return {{"main"}, {"core:default", "core:window:allow-start-dragging"}};
}

std::expected<CommandAccessTable, std::string> resolve(const Capability& capability,
                                                       const std::vector<PluginPermissions>& manifests) {
  // One grant serves the whole capability, so its permissions all share the same window patterns
  // and the limit to the program's own pages.
  CommandGrant grant{true, capability.windows, {}, std::nullopt};
  Resolver resolver{manifests, grant, {}};
  // The first bad reference discards what was collected so far: a caller gets a full table or an
  // error, never a partial one.
  for (const auto& p : capability.permissions)
    if (auto r = resolver.expand(p); !r) return std::unexpected(r.error());
  return std::move(resolver.table);
}

const CommandAccessTable& command_access_table() {
  static const CommandAccessTable table = [] {
    auto resolved = resolve(main_capability(), plugin_permissions());
    // The input is fixed in the program, so a failure means that the capability and the family
    // list disagree; the process ends rather than run with no usable table.
    if (!resolved) platform::fatal("access table: " + resolved.error());
    return std::move(*resolved);
  }();
  return table;
}

// A key that is in neither map is refused, so a command must be granted explicitly to be callable.
bool allows(const CommandAccessTable& table, std::string_view window_label, std::string_view key,
            bool own_page) {
  // fnmatch needs a null-terminated string, which a string_view does not promise.
  const std::string label(window_label);
  auto matches = [&](const std::vector<CommandGrant>& grants) {
    // One grant must satisfy both conditions, page origin and window label; they cannot be met by
    // two different grants. A grant with no window patterns matches no window.
    return std::ranges::any_of(grants, [&](const CommandGrant& g) {
      if (g.local_pages_only && !own_page) return false;
      return std::ranges::any_of(
          g.windows, [&](const std::string& p) { return fnmatch(p.c_str(), label.c_str(), 0) == 0; });
    });
  };
  // Denials are looked at first, so a matching one wins over any number of allowing grants.
  if (auto denied = table.denied.find(key); denied != table.denied.end() && matches(denied->second))
    return false;
  auto allowed = table.allowed.find(key);
  return allowed != table.allowed.end() && matches(allowed->second);
}

}  // namespace velk_ithra_lib::manifest
