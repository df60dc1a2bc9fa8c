// The command bridge as the page sees it, in the real web view.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "shell/command_specs.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"
#include "tests/support/web_responses.hpp"

using namespace testing_support;
using platform::json::Value;
namespace fs = std::filesystem;

TEST(Bridge, UnknownNamesAreNotFoundAndFrameworkCommandsFollowTheAccessTable) {
  TempHome home;
  PageSession::run([](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    // A name holding a NUL is no command, and the error names all of it.
    for (const std::string& name : std::vector<std::string>{"copyText", "Copy_text", "set_opacity ", "",
                                                            std::string("copy_text\0x", 11)}) {
      auto r = page.invoke(name, {{"text", "x"}});
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error(), "command " + name + " not found");
    }
    auto refused = page.invoke("plugin:clipboard-manager|write_text", {{"text", "x"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Command plugin:clipboard-manager|write_text not allowed by ACL");
    EXPECT_EQ(page.invoke("plugin:window|is_always_on_top"), Value(true));
  });
}

// The bindings describe some commands as asynchronous: the native side runs them as tasks, and the page's
// bridge must post exactly those to the "ipc:" scheme. With the script-message handler shut off, each of the
// twelve is called once from the page: a command the bridge posts still reaches the native side (its answer,
// a value or the command's own error, comes back) and is seen by the web view as a load of the scheme; any
// other is refused where the message would have left the page, and runs nothing.
TEST(Bridge, ThePagePostsToTheSchemeExactlyTheCommandsDescribedAsAsynchronous) {
  TempHome home;
  // Should a command wrongly reach the desktop's URL handler, it only records the address.
  const fs::path bin = home.path() / "bin";
  write_file(bin / "xdg-open",
             "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (home.path() / "opened").string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  velk_ithra_lib::TypeCollection types;
  std::vector<std::string> commands, described;
  for (const auto& spec : velk_ithra_lib::command_specs(types)) {
    commands.push_back(spec.name);
    if (spec.asynchronous) described.push_back(spec.name);
  }
  ASSERT_EQ(commands.size(), 12u);
  // The one that ends the page goes last, so that a wrong route for it shows without hiding the others.
  std::ranges::stable_partition(commands, [](const std::string& name) { return name != "close_window"; });

  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto window = page.app().get_window("main");
    ASSERT_TRUE(window);
    auto loads = WebResponses::watch(page);
    const auto scheme_loads = [&] {
      return std::ranges::count(loads->started(), std::string("ipc://localhost/"));
    };
    ASSERT_EQ(scheme_loads(), 0);
    ASSERT_TRUE(on_webview(*window, [](GtkWidget* view) {
      webkit_user_content_manager_unregister_script_message_handler(
          webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)), "velk");
    }));

    // What a call sent as a script message meets now: a name that is no command would otherwise be answered.
    const std::string call = R"(try { await window.__VELK__.invoke(name, {}); return 'answered'; }
                                catch (e) { return String(e); })";
    auto refused = page.eval("const name = 'no_such_command';\n" + call);
    ASSERT_TRUE(refused && refused->is_string()) << (refused ? refused->dump() : refused.error());
    ASSERT_NE(*refused, Value("command no_such_command not found")) << "the message handler still answers";

    std::vector<std::string> answered;
    for (const auto& name : commands) {
      SCOPED_TRACE(name);
      const auto before = scheme_loads();
      auto outcome = page.eval("const name = " + Value(name).dump() + ";\n" + call);
      ASSERT_TRUE(outcome && outcome->is_string()) << (outcome ? outcome->dump() : outcome.error());
      if (*outcome == *refused) continue;
      answered.push_back(name);
      EXPECT_TRUE(eventually([&] { return scheme_loads() > before; }))
          << "answered, but not through the scheme";
      if (name != "close_window") {
        ASSERT_TRUE(page.app().get_window("main")) << "the window went";
      }
    }
    std::ranges::sort(answered);
    std::ranges::sort(described);
    EXPECT_EQ(answered, described) << "the commands that reached the native side";
    EXPECT_EQ(scheme_loads(), static_cast<std::ptrdiff_t>(described.size()));
    EXPECT_FALSE(fs::exists(home.path() / "opened"));
  });
}
