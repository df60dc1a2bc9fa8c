// The command bridge as the page sees it, in the real web view.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "platform/app/app_core.hpp"
#include "platform/main_thread/main_thread.hpp"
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

    // With no access check at all, no framework command runs; the application's own commands still do.
    ASSERT_TRUE(platform::main_thread::on_main_wait([app = page.app()] {
      core_of(app)->config.access = nullptr;
      return true;
    }));
    EXPECT_EQ(page.invoke("plugin:window|is_always_on_top"),
              std::unexpected(std::string("Command plugin:window|is_always_on_top not allowed by ACL")));
    EXPECT_EQ(page.invoke("plugin:clipboard-manager|write_text", {{"text", "x"}}),
              std::unexpected(std::string("Command plugin:clipboard-manager|write_text not allowed by ACL")));
    EXPECT_TRUE(page.invoke("system_locale").has_value());
  });
}

namespace {

// One script message taken on its way to the program, to be delivered to it again later.
struct CaughtMessage {
  GtkWidget* window = nullptr;
  WebKitUserContentManager* content = nullptr;
  JSCValue* value = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  gulong program_handler = 0;
  std::atomic<bool> caught{false};
};

gboolean catch_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) {
  auto& message = *static_cast<CaughtMessage*>(data);
  if (!message.caught) {
    message.value = JSC_VALUE(g_object_ref(value));
    message.reply = webkit_script_message_reply_ref(reply);
    message.caught = true;
  }
  return TRUE;
}

guint script_message_signal() {
  return g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
}

}  // namespace

// The window's content manager lives as long as whoever holds it, which may be longer than the window: a
// message that reaches it after the window is gone is handled with what the handler itself holds. What it
// would read of the window's freed state shows only to a memory checker (valgrind, the address sanitizer).
TEST(Bridge, AMessageDeliveredAfterTheWindowIsGoneTouchesNothingTheWindowFreed) {
  TempHome home;
  CaughtMessage message;
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    auto window = page.app().get_window("main");
    ASSERT_TRUE(window);
    std::promise<void> watching;
    ASSERT_TRUE(window->with_webview([&](GtkWidget* view) {
      message.window = gtk_widget_get_toplevel(view);
      message.content = WEBKIT_USER_CONTENT_MANAGER(
          g_object_ref(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view))));
      // The program's handler is held back while the test's own takes the next message.
      message.program_handler = g_signal_handler_find(message.content, G_SIGNAL_MATCH_ID,
                                                      script_message_signal(), 0, nullptr, nullptr, nullptr);
      if (message.program_handler) g_signal_handler_block(message.content, message.program_handler);
      g_signal_connect(message.content, "script-message-with-reply-received::velk", G_CALLBACK(catch_message),
                       &message);
      watching.set_value();
    }));
    watching.get_future().wait();
    ASSERT_NE(message.program_handler, 0u);
    ASSERT_EQ(page.eval("window.__VELK__.invoke('plugin:window|is_always_on_top'); return true;"),
              Value(true));
    ASSERT_TRUE(eventually([&] { return message.caught.load(); })) << "no message came";
    auto handled = platform::main_thread::on_main_wait([&] {
      g_signal_handlers_disconnect_by_func(message.content, reinterpret_cast<gpointer>(catch_message),
                                           &message);
      g_signal_handler_unblock(message.content, message.program_handler);
      gtk_widget_destroy(message.window);
      gboolean taken = FALSE;
      g_signal_emit_by_name(message.content, "script-message-with-reply-received::velk", message.value,
                            message.reply, &taken);
      webkit_script_message_reply_unref(message.reply);
      g_object_unref(message.value);
      g_object_unref(message.content);
      return taken;
    });
    ASSERT_TRUE(handled) << "the loop had ended";
    EXPECT_TRUE(*handled) << "the program's handler did not take the message";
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
