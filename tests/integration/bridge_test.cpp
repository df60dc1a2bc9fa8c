// The command bridge as the page sees it, in the real web view.
#include <gtest/gtest.h>

#include "platform/app/app_core.hpp"
#include "platform/main_thread/main_thread.hpp"
#include "tests/support/desktop.hpp"
#include "tests/support/page_session.hpp"

using namespace testing_support;
using platform::json::Value;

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
