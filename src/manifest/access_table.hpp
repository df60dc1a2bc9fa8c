#pragma once
// What the page may invoke of the framework's own operations. The program's twelve commands are outside this
// table and always callable; of the rest, only the core default set and window dragging are granted, to the
// window "main".
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace velk_ithra_lib::manifest {

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<platform::json::Value>> scope_allow;
  std::optional<std::vector<platform::json::Value>> scope_deny;
};

struct PermissionSet {
  std::string identifier;  // "default"
  std::string description;
  // Identifiers of this plugin's entries, or "<plugin>:<id>" for another plugin's.
  std::vector<std::string> permissions;
};

struct PluginPermissions {
  std::string plugin;  // "core", "core:window", "opener", ...
  PermissionSet default_set;
  std::map<std::string, PermissionEntry, std::less<>> entries;
};

// One manifest per plugin the application carries, fourteen in all.
const std::vector<PluginPermissions>& plugin_permissions();

struct CommandGrant {
  bool local_pages_only = true;      // only the program's own embedded pages may call it
  std::vector<std::string> windows;  // glob patterns of window labels
  std::vector<std::string> webviews;
  std::optional<std::string> scope;
};

struct CommandAccessTable {
  // "plugin:<family>|<command>" -> its grants.
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
};

// The permissions granted to the page: the core default set and window dragging, for the window "main".
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> permissions;  // "<plugin>:<id>"
};
Capability main_capability();

// Expands the capability's permission sets into command keys; fails on a reference that names no plugin or
// entry.
std::expected<CommandAccessTable, std::string> resolve(const Capability& capability,
                                                       const std::vector<PluginPermissions>& manifests);

// The resolved table of the main capability, built once.
const CommandAccessTable& command_access_table();

// Whether the window `window_label` may invoke the framework command `key`; `own_page` tells whether the call
// comes from the program's own top-level page, which every grant here asks for.
bool allows(const CommandAccessTable& table, std::string_view window_label, std::string_view key,
            bool own_page = true);

}  // namespace velk_ithra_lib::manifest
