// The two commands with logic of their own (the display language from the environment, the opacity limits),
// and the dispatcher's routing by the command table, run against an application with nothing in it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/app/app_core.hpp"
#include "shell/command_table.hpp"
#include "shell/dispatcher.hpp"

using velk_ithra_lib::clamp_opacity;
using velk_ithra_lib::system_locale;

namespace {

constexpr std::array<const char*, 4> kVariables = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Puts the four variables back as they were when the test ends.
class LocaleEnvironment {
 public:
  LocaleEnvironment() {
    for (std::size_t i = 0; i < kVariables.size(); ++i) {
      if (const char* v = std::getenv(kVariables[i])) saved_[i] = v;
    }
  }
  ~LocaleEnvironment() {
    for (std::size_t i = 0; i < kVariables.size(); ++i) set(kVariables[i], saved_[i]);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }

 private:
  std::array<std::optional<std::string>, 4> saved_;
};

}  // namespace

TEST(SystemLocale, FirstVariableThatCountsGivesTheTag) {
  using V = std::optional<std::string>;
  const V unset;
  const std::string not_utf8 = "de_DE\xff.UTF-8";
  struct Case {
    V language, lc_all, lc_messages, lang;
    V reply;
  };
  const Case cases[] = {
      {unset, unset, unset, "en_US.UTF-8", "en-US"},
      {"de_DE:fr", unset, unset, "en_US.UTF-8", "de-DE"},
      {"", unset, unset, "fr_FR.UTF-8", "fr-FR"},
      {":de", unset, unset, "en_US.UTF-8", ""},
      {unset, "C", unset, "en_US.UTF-8", "C"},
      {unset, unset, unset, "C.UTF-8", "C"},
      {unset, unset, unset, "sr_RS@latin", "sr-RS"},
      {unset, "", "es_ES.UTF-8", "en_US.UTF-8", "es-ES"},
      {unset, "en_GB:fr", unset, unset, "en-GB:fr"},  // only LANGUAGE is a list
      {unset, unset, unset, unset, unset},
      // A value that is not UTF-8 counts as unset, wherever it stands.
      {not_utf8, unset, unset, "pt_BR.UTF-8", "pt-BR"},
      {unset, not_utf8, "it_IT", unset, "it-IT"},
      {unset, unset, unset, not_utf8, unset},
      // The first of '.' and '@' ends the tag; case and every other character stay.
      {unset, unset, "ca_ES@valencia.UTF-8", unset, "ca-ES"},
      {"POSIX", unset, unset, "en_US.UTF-8", "POSIX"},
      {"zh_Hant_TW", unset, unset, unset, "zh-Hant-TW"},
  };
  LocaleEnvironment restore;
  for (const auto& c : cases) {
    LocaleEnvironment::set("LANGUAGE", c.language);
    LocaleEnvironment::set("LC_ALL", c.lc_all);
    LocaleEnvironment::set("LC_MESSAGES", c.lc_messages);
    LocaleEnvironment::set("LANG", c.lang);
    EXPECT_EQ(system_locale(), c.reply)
        << "LANGUAGE=" << c.language.value_or("(unset)") << " LC_ALL=" << c.lc_all.value_or("(unset)")
        << " LC_MESSAGES=" << c.lc_messages.value_or("(unset)") << " LANG=" << c.lang.value_or("(unset)");
  }
}

TEST(ClampOpacity, KeepsTheWindowBetweenThreeTenthsAndOpaque) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double requested, applied;
  };
  const Case cases[] = {
      {0.1, 0.3},
      {0.3, 0.3},
      {std::nextafter(0.3, 1.0), std::nextafter(0.3, 1.0)},  // both bounds are inclusive
      {std::nextafter(0.3, 0.0), 0.3},
      {0.75, 0.75},
      {1, 1.0},
      {std::nextafter(1.0, 2.0), 1.0},
      {2.5, 1.0},
      {-0.0, 0.3},
      {-7, 0.3},
      {std::numeric_limits<double>::denorm_min(), 0.3},
      {std::nan(""), 1.0},
      {inf, 1.0},
      {-inf, 1.0},
  };
  for (const auto& c : cases) {
    const double got = clamp_opacity(c.requested);
    EXPECT_EQ(got, c.applied) << "requested " << c.requested;
    EXPECT_FALSE(std::signbit(got)) << "requested " << c.requested;
  }
}

namespace {

// No window, no services and no managed state: what the dispatch fuzz target runs its commands against.
class BareApplication {
 public:
  struct Outcome {
    bool known = false;
    int answers = 0;  // before dispatch returned
    bool ok = false;
    std::string text;
  };

  Outcome dispatch(std::string name, const std::string& args) {
    auto outcome = std::make_shared<Outcome>();
    auto reply = platform::bridge::Reply::to([outcome](bool ok, std::string text) {
      ++outcome->answers;
      outcome->ok = ok;
      outcome->text = std::move(text);
    });
    platform::bridge::Invocation invocation{std::move(name), platform::json::parse(args).value(), "main",
                                            platform::app::AppHandle(core_), reply};
    outcome->known = velk_ithra_lib::dispatch_command(invocation);
    return *outcome;
  }

 private:
  std::shared_ptr<platform::app::AppCore> core_ = std::make_shared<platform::app::AppCore>();
};

}  // namespace

// Each command the table marks as reaching only the desktop and answering on the main thread runs without a
// window or services, answers once before the dispatcher returns, and ignores keys it does not read.
TEST(Dispatch, DesktopCommandsAnswerAtOnceWithoutAWindowOrServices) {
  struct Case {
    std::string name, args;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"copy_text", R"({"text":"x"})", false, "the clipboard service is not running"},
      {"copy_text", R"({"text":1})", false, "invalid args `text` for command `copy_text`: expected a string"},
      {"copy_text", "{}", false, "invalid args `text` for command `copy_text`: missing required key"},
      {"system_locale", R"({"unread":true})", true, R"("en-US")"},
      {"set_opacity", R"({"opacity":0.5})", false, "main window is closed"},
      {"set_opacity", R"({"opacity":"0.5"})", false,
       "invalid args `opacity` for command `set_opacity`: expected a number"},
      {"minimize_window", R"({"unread":1})", false, "main window is closed"},
      {"close_window", "{}", false, "main window is closed"},
      {"open_download_page", "{}", false, "the URL opener is not running"},
  };
  LocaleEnvironment restore;
  for (const char* name : kVariables) LocaleEnvironment::set(name, std::nullopt);
  LocaleEnvironment::set("LANG", "en_US.UTF-8");

  BareApplication app;
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    auto got = app.dispatch(c.name, c.args);
    EXPECT_TRUE(got.known);
    EXPECT_EQ(got.answers, 1);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.text, c.text);
    covered.insert(c.name);
  }
  // The fuzz target picks its commands by the same marks; a command marked so by mistake fails here first.
  std::set<std::string> marked;
  for (const auto& command : velk_ithra_lib::command_table())
    if (!command.asynchronous() && command.reaches == velk_ithra_lib::Reaches::desktop)
      marked.emplace(command.name);
  EXPECT_EQ(covered, marked);
}

TEST(Dispatch, OnlyTheExactNameRunsACommand) {
  const std::string names[] = {"copyText",
                               "Copy_text",
                               "COPY_TEXT",
                               "set_opacity ",
                               " set_opacity",
                               "",
                               "copy",
                               "copy_text_",
                               std::string("copy_text\0", 10),
                               "plugin:window|minimize"};
  BareApplication app;
  for (const auto& name : names) {
    auto got = app.dispatch(name, R"({"text":"x"})");
    EXPECT_FALSE(got.known) << name;
    EXPECT_EQ(got.answers, 0) << name;
  }
}
