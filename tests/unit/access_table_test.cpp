/*
 * Pins down which commands a page may call, and the plugin manifests those grants are resolved
 * from. The first two tests look at the finished table, its contents and then its decisions
 * through allows. The third checks that the manifests are consistent in themselves, and the last
 * resolves small made-up grants to exercise denials, window patterns and bad references. The
 * counts are exact, so adding or removing a permission means updating the figures here.
 */
#include "manifest/access_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velk_ithra_lib::manifest {
namespace {

TEST(AccessTable, GrantsTheCoreDefaultsAndDraggingToMainOnly) {
  const auto& table = command_access_table();
  // The sum of the families below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 29 = 93.
  EXPECT_EQ(table.allowed.size(), 93u);
  EXPECT_TRUE(table.denied.empty());

  std::map<std::string, int> per_family;
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // The prefix "plugin:" is 7 characters long. In "plugin:window|start_dragging" the bar is at
    // 13, so substr(7, 6) gives "window".
    ++per_family[key.substr(7, bar - 7)];
    // Must stop the test on failure, since the checks below read grants[0].
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
    EXPECT_TRUE(grants[0].webviews.empty()) << key;
    EXPECT_FALSE(grants[0].scope) << key;
    EXPECT_TRUE(grants[0].local_pages_only) << key;
    // Granted to the program's own top-level page only: the same call from anywhere else is refused.
    EXPECT_TRUE(allows(table, "main", key, true)) << key;
    EXPECT_FALSE(allows(table, "main", key, false)) << key;
  }
  // Comparing whole maps also catches an unexpected family, or a grant moved between families,
  // which the total alone would miss. The window family has 29 where its default set has 28; the
  // extra one is dragging.
  EXPECT_EQ(per_family, (std::map<std::string, int>{{"app", 8},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 29}}));
}

// These calls leave out the last argument of allows. As the grants hold for local pages only, the
// cases expected to pass also show that the default counts as a local page.
TEST(AccessTable, AllowsOnlyGrantedKeysForTheMainWindow) {
  struct Case {
    std::string window, key;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"main", "plugin:window|start_dragging", true},
      {"main", "plugin:window|internal_toggle_maximize", true},
      {"main", "plugin:window|is_minimized", true},
      {"main", "plugin:app|framework_version", true},
      {"main", "plugin:event|listen", true},
      {"main", "plugin:event|emit", true},
      // Window changes go through the program's own commands, and the services are native only.
      {"main", "plugin:window|set_position", false},
      {"main", "plugin:window|close", false},
      {"main", "plugin:window|minimize", false},
      {"main", "plugin:clipboard-manager|write_text", false},
      {"main", "plugin:opener|open_url", false},
      {"main", "plugin:updater|install", false},
      {"main", "plugin:global-shortcut|register", false},
      // Keys compare exactly.
      {"main", "plugin:Window|start_dragging", false},
      {"main", "plugin:window|start_dragging ", false},
      {"main", "window|start_dragging", false},
      {"main", "copy_text", false},
      {"main", "", false},
      // Only the window "main".
      {"other", "plugin:window|start_dragging", false},
      {"Main", "plugin:window|start_dragging", false},
      {"main2", "plugin:window|start_dragging", false},
      {"", "plugin:window|start_dragging", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(allows(command_access_table(), c.window, c.key), c.allowed) << c.window << " " << c.key;
}

TEST(AccessTable, ManifestsOfTheFourteenPlugins) {
  // Entries per plugin and the size of each default set, as the framework and its plugins define them.
  struct Figures {
    std::size_t entries, defaults;
  };
  // Commands come in allow and deny pairs, so an odd count such as opener's 7 means a scope entry
  // is among them. "core" has no entries of its own, only nine defaults that refer to other
  // manifests.
  const std::map<std::string, Figures> expected = {
      {"core", {0, 9}},
      {"core:app", {32, 8}},
      {"core:event", {8, 4}},
      {"core:image", {10, 5}},
      {"core:menu", {44, 22}},
      {"core:path", {16, 8}},
      {"core:resources", {2, 1}},
      {"core:tray", {24, 12}},
      {"core:webview", {36, 4}},
      {"core:window", {158, 28}},
      {"clipboard-manager", {12, 0}},
      {"global-shortcut", {10, 0}},
      {"opener", {7, 3}},
      {"updater", {8, 4}},
  };
  std::map<std::string, Figures> actual;
  std::size_t total = 0;
  for (const auto& m : plugin_permissions()) {
    // Checked before the assignment, which would silently replace the first manifest of that name.
    EXPECT_FALSE(actual.contains(m.plugin)) << "two manifests for " << m.plugin;
    actual[m.plugin] = {m.entries.size(), m.default_set.permissions.size()};
    total += m.entries.size();
    EXPECT_EQ(m.default_set.identifier, "default");
    EXPECT_EQ(m.default_set.description, "");
    for (const auto& [id, entry] : m.entries) {
      EXPECT_EQ(entry.identifier, id);
      // Each command has its allow- and deny- pair; only a scope entry names no command.
      if (entry.scope_allow || entry.scope_deny) continue;
      // Exactly one command across both lists makes the [0] below valid whichever list holds it.
      ASSERT_EQ(entry.commands_allow.size() + entry.commands_deny.size(), 1u) << m.plugin << " " << id;
      bool allow = !entry.commands_allow.empty();
      const auto& command = allow ? entry.commands_allow[0] : entry.commands_deny[0];
      // Swaps the part before the first hyphen: "allow-start-dragging" keeps "start-dragging" and
      // looks for "deny-start-dragging".
      std::string twin = (allow ? "deny-" : "allow-") + id.substr(id.find('-') + 1);
      EXPECT_TRUE(m.entries.contains(twin)) << m.plugin << " " << id << " has no " << twin;
      // Identifiers use hyphens where commands use underscores, so start_dragging under allow must
      // be filed as "allow-start-dragging".
      std::string expected_id = (allow ? "allow-" : "deny-") + command;
      std::ranges::replace(expected_id, '_', '-');
      EXPECT_EQ(id, expected_id) << m.plugin;
    }
    // Every default permission must name an entry, or resolving it would fail.
    for (const auto& p : m.default_set.permissions)
      if (p.find(':') == std::string::npos) {
        // A name with a colon points into another manifest and is not looked up here.
        EXPECT_TRUE(m.entries.contains(p)) << m.plugin << " " << p;
      }
  }
  EXPECT_EQ(total, 367u);
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [plugin, figures] : expected) {
    // Indexing creates a 0, 0 row for a plugin that is absent. No expected row is 0, 0, so a
    // missing plugin still fails one of these two checks.
    EXPECT_EQ(actual[plugin].entries, figures.entries) << plugin << " entries";
    EXPECT_EQ(actual[plugin].defaults, figures.defaults) << plugin << " default set";
  }
}

TEST(AccessTable, ResolutionDenialsWinAndUnknownReferencesFail) {
  const auto& manifests = plugin_permissions();
  // Allows and denies one command for the same window. Resolving this is no error; the conflict is
  // settled when allows is asked, and the denial wins.
  auto both =
      resolve({{"main"}, {"core:window:allow-start-dragging", "core:window:deny-start-dragging"}}, manifests);
  ASSERT_TRUE(both) << both.error();
  EXPECT_FALSE(allows(*both, "main", "plugin:window|start_dragging"));

  // A window name may be a pattern: "over*" covers "overlay" but not "main".
  auto glob = resolve({{"over*"}, {"core:window:allow-start-dragging"}}, manifests);
  ASSERT_TRUE(glob);
  EXPECT_TRUE(allows(*glob, "overlay", "plugin:window|start_dragging"));
  EXPECT_FALSE(allows(*glob, "main", "plugin:window|start_dragging"));

  // Three kinds of bad reference: a known plugin without that entry, an unknown plugin, and a bare
  // name with no plugin in front.
  for (auto bad : {"core:window:allow-teleport", "nowhere:default", "default"}) {
    auto r = resolve({{"main"}, {bad}}, manifests);
    ASSERT_FALSE(r) << bad;
    // The message has to quote the reference, so that a wrong entry in a longer list can be found.
    EXPECT_NE(r.error().find(bad), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace velk_ithra_lib::manifest
