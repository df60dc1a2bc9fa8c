// The page's generated bindings (web/core/bindings.ts, as the page imports it) against the real dispatcher: a
// command or argument name that drifted apart on either side shows here as a rejected call.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "features/updates/update_state.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::json::Value;
namespace fs = std::filesystem;

namespace {

// Puts the bundled bindings module in the page as window.__bindings.
void load_bindings(PageSession& page) {
  const std::string bundle = read_file(VELK_TEST_BINDINGS_JS);
  ASSERT_FALSE(bundle.empty()) << "no bundle at " VELK_TEST_BINDINGS_JS;
  ASSERT_EQ(page.eval(bundle + "\nwindow.__bindings = velkBindings; return true;"), Value(true));
}

class GeneratedBindings : public ::testing::Test {
 protected:
  TempHome home;
};

}  // namespace

TEST_F(GeneratedBindings, CallEachOfTheTwelveCommands) {
  setenv("LANG", "de_AT.UTF-8", 1);
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) unsetenv(name);
  // The download page goes to a recorder registered as the desktop's https handler, never to a browser.
  const fs::path opened = home.path() / "opened", recorder = home.path() / "record-url";
  write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  write_file(home.path() / ".local/share/applications/velk-test-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + recorder.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(home.path() / ".config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=velk-test-browser.desktop\n");
  setenv("XDG_CURRENT_DESKTOP", "X-Generic", 1);
  setenv("BROWSER", recorder.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");

  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    load_bindings(page);
    // The page wrote its settings back at start; the calls below start from no documents at all.
    fs::remove(home.config_dir() / "settings.json");

    auto outcomes = page.eval(R"JS(
      const c = window.__bindings.nativeCommands;
      const out = [];
      const call = async (name, f) => {
        try { out.push([name, { value: await f() }]); } catch (e) { out.push([name, { error: String(e) }]); }
      };
      await call('systemLocale', () => c.systemLocale());
      await call('pendingUpdate', () => c.pendingUpdate());
      await call('loadSettings', () => c.loadSettings());
      await call('saveSettings', () => c.saveSettings({ theme: 'dark', sizes: [1, 2] }));
      await call('loadSettings', () => c.loadSettings());
      await call('loadCatalog', () => c.loadCatalog());
      await call('saveCatalog', () => c.saveCatalog([{ npc: 7 }]));
      await call('loadCatalog', () => c.loadCatalog());
      await call('copyText', () => c.copyText('/travel 4,-18'));
      await call('setOpacity', () => c.setOpacity(0.5));
      await call('restartToUpdate', () => c.restartToUpdate());
      await call('openDownloadPage', () => c.openDownloadPage());
      await call('minimizeWindow', () => c.minimizeWindow());
      return out;)JS");
    ASSERT_TRUE(outcomes) << outcomes.error();
    const Value null_value = {{"value", nullptr}};
    const Value expected = Value::array({
        {"systemLocale", {{"value", "de-AT"}}},
        {"pendingUpdate", null_value},
        {"loadSettings", null_value},
        {"saveSettings", null_value},
        {"loadSettings", {{"value", {{"sizes", {1, 2}}, {"theme", "dark"}}}}},
        {"loadCatalog", null_value},
        {"saveCatalog", null_value},
        {"loadCatalog", {{"value", Value::array({{{"npc", 7}}})}}},
        {"copyText", null_value},
        {"setOpacity", null_value},
        {"restartToUpdate", {{"error", "no installed update"}}},
        {"openDownloadPage", null_value},
        {"minimizeWindow", null_value},
    });
    ASSERT_EQ(outcomes->size(), expected.size()) << outcomes->dump();
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*outcomes)[i], expected[i]) << i;

    EXPECT_EQ(clipboard(), "/travel 4,-18");
    EXPECT_NEAR(window_opacity(page.app()), 0.5, 1.0 / 255);
    // The recorder's `>>` makes the file before it writes.
    EXPECT_EQ(wait_for_whole_lines(opened), "https://velkithra.app/tools/velk\n");
    auto window = page.app().get_window("main");
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return window->is_minimized().value_or(false); })) << "not minimised";

    record_update(page.app(), velk_ithra_lib::updates::UpdateReady{"2.4.0", true});
    EXPECT_EQ(page.eval("return await window.__bindings.nativeCommands.pendingUpdate();"),
              Value({{"version", "2.4.0"}, {"installed", true}}));

    // The window and the page go with this call, so no script evaluation may wait on it: the page makes it
    // when an event from the native side arrives.
    ASSERT_EQ(page.eval("await window.__VELK__.listen('test-close', () => "
                        "window.__bindings.nativeCommands.closeWindow()); return true;"),
              Value(true));
    page.app().emit("test-close", nullptr);
    EXPECT_TRUE(eventually([&] { return !page.app().get_window("main"); })) << "the window stayed";
    EXPECT_TRUE(eventually([] { return !platform::main_thread::accepting(); })) << "the program did not end";
  });
}

TEST_F(GeneratedBindings, UpdateReadyForAnySourceAndForOneWindow) {
  PageSession::run([&](PageSession& page) {
    ASSERT_TRUE(page.wait_ready());
    load_bindings(page);
    ASSERT_EQ(page.eval(R"JS(
      const e = window.__bindings.nativeEvents.updateReady;
      const heard = window.__heard = { any: [], main: [], other: [], once: [], mainOnce: [] };
      const log = (list) => (event) => heard[list].push(event.event + ' ' + JSON.stringify(event.payload));
      await e.listen(log('any'));
      await e.forWindow('main').listen(log('main'));
      await e.forWindow('other').listen(log('other'));
      await e.once(log('once'));
      await e.forWindow('main').once(log('mainOnce'));
      await e.forWindow('main').emit({ version: '1.0.0', installed: true });
      // There is no window "other": this one reaches no page.
      await e.forWindow('other').emit({ version: '1.0.1', installed: true });
      await e.emit({ version: '1.1.0', installed: false });
      return true;)JS"),
              Value(true));
    // The update task's way: from the native side to every window. Payloads pass through the native side,
    // which writes object keys in byte order.
    page.app().emit("update-ready", Value{{"version", "2.0.0"}, {"installed", true}});

    auto heard = [&] { return page.eval("return window.__heard;"); };
    ASSERT_TRUE(eventually([&] {
      auto h = heard();
      return h && (*h)["any"].size() == 3;
    }));
    const Value to_main = "update-ready {\"installed\":true,\"version\":\"1.0.0\"}";
    const Value to_all = "update-ready {\"installed\":false,\"version\":\"1.1.0\"}";
    const Value native = "update-ready {\"installed\":true,\"version\":\"2.0.0\"}";
    EXPECT_EQ(heard().value_or(Value()), Value({{"any", {to_main, to_all, native}},
                                                {"main", {to_main, to_all, native}},
                                                {"other", {to_all, native}},
                                                {"once", Value::array({to_main})},
                                                {"mainOnce", Value::array({to_main})}}));
  });
}
